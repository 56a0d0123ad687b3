#!/usr/bin/python3
"""A phone of the companion link, for the desktop kit's tests.

It reads one JSON request per line on standard input and answers one JSON
line on standard output: {"ok": true, ...} or {"ok": false, "error": ...}.
It keeps its own identity (and, later, its links and counters) in memory
and never opens a socket. Byte strings travel as standard base64 unless the
protocol itself writes them as base64url (keys, signatures).

Requests, by "op":
  identity               -> device_id, keys {sig_pub, ka_pub}
  sign {message}         -> signature: the phone's ECDSA signature
  verify {key, message, signature} -> valid
  ecdh {peer}            -> secret: the phone's ECDH with a raw peer key
  public_of {scalar}     -> public: the raw public key of a scalar
  canonical {value}      -> text: the canonical JSON of a value
  proof_verify {proof, method, url, token?, body?} -> valid, header, claims
"""

import base64
import json
import sys
import traceback
import uuid

from cryptography.hazmat.primitives.asymmetric import ec

import phone_crypto as pc
from phone_proof import check_proof


class Phone:
    def __init__(self):
        self.device_id = str(uuid.uuid4())
        self.signing = ec.generate_private_key(pc.CURVE)
        self.key_agreement = ec.generate_private_key(pc.CURVE)

    def keys(self):
        return {
            "sig_pub": pc.b64url(pc.raw_public(self.signing.public_key())),
            "ka_pub": pc.b64url(pc.raw_public(self.key_agreement.public_key())),
        }

    def op_identity(self, request):
        return {"device_id": self.device_id, "keys": self.keys()}

    def op_sign(self, request):
        return {"signature": pc.b64url(pc.sign(self.signing, blob(request, "message")))}

    def op_verify(self, request):
        key = pc.unb64url(request["key"])
        signature = pc.unb64url(request["signature"])
        valid = key is not None and signature is not None and pc.verify(key, signature, blob(request, "message"))
        return {"valid": valid}

    def op_ecdh(self, request):
        return {"secret": pc.b64url(pc.ecdh(self.key_agreement, pc.unb64url(request["peer"])))}

    def op_public_of(self, request):
        return {"public": pc.b64url(pc.public_of_scalar(pc.unb64url(request["scalar"])))}

    def op_canonical(self, request):
        return {"text": pc.canonical(request["value"])}

    def op_proof_verify(self, request):
        token = blob(request, "token") if "token" in request else None
        body = blob(request, "body") if "body" in request else None
        return check_proof(request["proof"], request["method"], request["url"], token, body)


def blob(request, name):
    return base64.b64decode(request[name], validate=True)


def main():
    phone = Phone()
    for line in sys.stdin:
        try:
            request = json.loads(line)
            handler = getattr(phone, "op_" + request["op"])
            answer = {"ok": True}
            answer.update(handler(request))
        except Exception as error:  # every failure is an answer, never an exit
            answer = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
            traceback.print_exc(file=sys.stderr)
        sys.stdout.write(json.dumps(answer, ensure_ascii=False) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
