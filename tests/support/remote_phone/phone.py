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
  link {link_id, mac_ka_pub, pairing_secret} -> link_key: the phone's side of a
                         new link (its ECDH with the computer's key)
  epoch_key {link_id, link_key, epoch, secret?} -> key
  seal_message {key, from, aad, plaintext, epoch, seq} -> sealed: under the
                         direction key of the sender "mac" or "phone"
  open_message {key, from, aad, sealed, epoch, seq} -> plaintext
  rekey_public           -> public: a fresh X25519 key of the phone
  rekey_secret {peer}    -> secret: with that key and the computer's
  code_lookup {code}     -> hash, normalized
  code_key {code, pairing_id} -> key
  pairing_uri {uri}      -> pairing_id, mac_id, mac_keys, secret, name
  transcript {pairing_id, mac_id, phone_id, mac_keys, phone_keys} -> transcript
  claim_tag {key, message} -> tag
  sas {key, transcript}  -> sas
  grant_verify {grant, mac_sig_pub} -> valid
  write_command {command_type, members} -> command: the command object as the
                         phone writes it
  read_event {text}      -> event: the event of canonical text, refused in any
                         other form

The phone end of the companion link (links kept in memory by link id):
  claim {uri} or {code, pairing_id, mac_id, mac_keys} -> phone_id, phone_keys,
                         tag, sas: claims a pairing under the QR secret or the
                         typed code's key
  grant {grant, pairing_id} -> link_id: verifies mac_signature, derives and
                         keeps the link
  command {link_id, command_type, members, seq, issued_at, expires_at, cmd_id?,
           attestation?, epoch?} -> envelope, cmd_id: signed and sealed; with
                         {raw_command} in place of command_type and members,
                         that command object as it stands (a type no computer
                         knows, say); the members named in {omit} are left
                         out of the sealed payload after signing; also
                         command_digest: the base64url SHA-256 of what was
                         signed, as an attestation's check names the command
  open {envelope}        -> header, event: a computer's envelope for a kept link
  rekey {link_id, seq, issued_at} -> envelope, epoch: a rekey command with a
                         fresh X25519 key
  adopt {link_id, public} -> epoch: moves the link to the rekeyed epoch
  tamper {envelope, how} -> envelope: "header", "ciphertext", "spaced", "from"
"""

import base64
import hashlib
import json
import struct
import sys
import traceback
import uuid

from cryptography.hazmat.primitives.asymmetric import ec

import phone_crypto as pc
import phone_link as pl
import phone_wire as pw
import phone_envelope as pe
from phone_proof import check_proof


class Phone:
    def __init__(self):
        self.device_id = str(uuid.uuid4())
        self.signing = ec.generate_private_key(pc.CURVE)
        self.key_agreement = ec.generate_private_key(pc.CURVE)
        self.rekey = None
        self.pairings = {}  # pairing id -> (mac id, mac keys, claim key)
        self.links = {}  # link id -> link state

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

    def op_link(self, request):
        shared = pc.ecdh(self.key_agreement, pc.unb64url(request["mac_ka_pub"]))
        return {"link_key": pc.b64url(pl.link_key(request["link_id"], shared, blob(request, "pairing_secret")))}

    def op_epoch_key(self, request):
        secret = blob(request, "secret") if "secret" in request else None
        key = pl.epoch_key(request["link_id"], pc.unb64url(request["link_key"]), request["epoch"], secret)
        return {"key": pc.b64url(key)}

    def op_seal_message(self, request):
        sealed = pl.seal(pc.unb64url(request["key"]), request["from"], blob(request, "aad"),
                         blob(request, "plaintext"), request["epoch"], request["seq"])
        return {"sealed": encode_blob(sealed)}

    def op_open_message(self, request):
        plaintext = pl.open_sealed(pc.unb64url(request["key"]), request["from"], blob(request, "aad"),
                                   blob(request, "sealed"), request["epoch"], request["seq"])
        return {"plaintext": encode_blob(plaintext)}

    def op_rekey_public(self, request):
        self.rekey = pl.Rekey()
        return {"public": pc.b64url(self.rekey.public())}

    def op_rekey_secret(self, request):
        return {"secret": pc.b64url(self.rekey.secret(pc.unb64url(request["peer"])))}

    def op_code_lookup(self, request):
        return {"hash": pl.code_lookup_hash(request["code"]), "normalized": pl.normalize_code(request["code"])}

    def op_code_key(self, request):
        return {"key": pc.b64url(pl.code_key(request["code"], request["pairing_id"]))}

    def op_pairing_uri(self, request):
        values = pl.parse_pairing_uri(request["uri"])
        return {
            "pairing_id": values["pairing_id"],
            "mac_id": values["mac_id"],
            "mac_keys": {"sig_pub": pc.b64url(values["mac_keys"][0]), "ka_pub": pc.b64url(values["mac_keys"][1])},
            "secret": pc.b64url(values["secret"]),
            "name": values["name"],
        }

    def op_transcript(self, request):
        def keys(name):
            return (pc.unb64url(request[name]["sig_pub"]), pc.unb64url(request[name]["ka_pub"]))

        value = pl.transcript(request["pairing_id"], request["mac_id"], request["phone_id"],
                              keys("mac_keys"), keys("phone_keys"))
        return {"transcript": encode_blob(value)}

    def op_claim_tag(self, request):
        return {"tag": pc.b64url(pl.claim_tag(pc.unb64url(request["key"]), blob(request, "message")))}

    def op_sas(self, request):
        return {"sas": pl.sas(pc.unb64url(request["key"]), blob(request, "transcript"))}

    def op_grant_verify(self, request):
        return {"valid": pl.verify_grant(request["grant"], pc.unb64url(request["mac_sig_pub"]))}

    def op_write_command(self, request):
        return {"command": pw.write_command(request["command_type"], request["members"])}

    def op_read_event(self, request):
        return {"event": pw.read_event(request["text"])}

    def op_claim(self, request):
        if "uri" in request:
            values = pl.parse_pairing_uri(request["uri"])
            pairing_id, mac_id, mac_keys = values["pairing_id"], values["mac_id"], values["mac_keys"]
            key = values["secret"]
        else:
            pairing_id, mac_id = request["pairing_id"], request["mac_id"]
            mac_keys = (pc.unb64url(request["mac_keys"]["sig_pub"]), pc.unb64url(request["mac_keys"]["ka_pub"]))
            key = pl.code_key(request["code"], pairing_id)
        keys = self.keys()
        phone_keys = (pc.unb64url(keys["sig_pub"]), pc.unb64url(keys["ka_pub"]))
        transcript = pl.transcript(pairing_id, mac_id, self.device_id, mac_keys, phone_keys)
        self.pairings[pairing_id] = (mac_id, mac_keys, key)
        return {"phone_id": self.device_id, "phone_keys": keys, "tag": pc.b64url(pl.claim_tag(key, transcript)),
                "sas": pl.sas(key, transcript), "pairing_id": pairing_id}

    def op_grant(self, request):
        grant = request["grant"]
        pairing_id = request["pairing_id"]
        mac_id, mac_keys, claim_key = self.pairings.pop(pairing_id)
        if grant["mac_id"] != mac_id or grant["phone_id"] != self.device_id:
            raise ValueError("the grant names another device")
        if not pl.verify_grant(grant, mac_keys[0]):
            raise ValueError("mac_signature does not verify")
        shared = pc.ecdh(self.key_agreement, mac_keys[1])
        self.links[grant["link_id"]] = {
            "mac_id": mac_id, "root": pl.link_key(grant["link_id"], shared, claim_key), "epoch": grant["epoch"],
            "secret": None, "pending": None, "scopes": grant["scopes"],
        }
        return {"link_id": grant["link_id"]}

    def epoch_key(self, link_id, epoch=None):
        link = self.links[link_id]
        if epoch is None or epoch == link["epoch"]:
            return pl.epoch_key(link_id, link["root"], link["epoch"], link["secret"])
        raise ValueError("no key for epoch %d" % epoch)

    def seal_command(self, link_id, command, seq, issued_at, expires_at, cmd_id, attestation, epoch, omit=()):
        link = self.links[link_id]
        body = pe.signed_command(self.signing, cmd_id, link_id, command, issued_at, expires_at, attestation)
        for name in omit:
            body.pop(name, None)
        header = {"v": 1, "link_id": link_id, "mac_id": link["mac_id"], "from": "phone", "epoch": epoch,
                  "seq": seq, "type": command["type"], "cmd_id": cmd_id, "expires_at": expires_at}
        key = pl.epoch_key(link_id, link["root"], epoch, link["secret"]) if epoch == link["epoch"] else None
        if key is None:
            raise ValueError("no key for epoch %d" % epoch)
        return encode_blob(pe.seal(header, pc.canonical_bytes(body), key))

    def op_command(self, request):
        link_id = request["link_id"]
        if "raw_command" in request:
            command = request["raw_command"]
        else:
            command = pw.write_command(request["command_type"], request["members"])
        cmd_id = request.get("cmd_id") or str(uuid.uuid4())
        epoch = request.get("epoch", self.links[link_id]["epoch"])
        envelope = self.seal_command(link_id, command, request["seq"], request["issued_at"], request["expires_at"],
                                     cmd_id, request.get("attestation"), epoch, request.get("omit", ()))
        signed = {"cmd_id": cmd_id, "link_id": link_id, "command": command, "issued_at": request["issued_at"],
                  "expires_at": request["expires_at"]}
        digest = pc.b64url(hashlib.sha256(pc.canonical_bytes(signed)).digest())
        return {"envelope": envelope, "cmd_id": cmd_id, "command_digest": digest}

    def op_open(self, request):
        header, ciphertext = pe.decode(blob(request, "envelope"))
        link = self.links[header["link_id"]]
        if header["from"] != "mac" or header["mac_id"] != link["mac_id"] or "cmd_id" in header:
            raise ValueError("not an envelope from this link's computer")
        event = pw.read_event(pe.open_envelope(header, ciphertext, self.epoch_key(header["link_id"],
                                                                               header["epoch"])).decode("utf-8"))
        if header["type"] != event["type"]:
            raise ValueError("header type differs from the event's")
        for name, value in pe.event_header(event).items():
            if header.get(name) != value:
                raise ValueError("header %s does not match the event" % name)
        return {"header": header, "event": event}

    def op_rekey(self, request):
        link_id = request["link_id"]
        link = self.links[link_id]
        rekey = pl.Rekey()
        link["pending"] = (link["epoch"] + 1, rekey)
        command = pw.write_command("rekey", {"epoch": link["epoch"] + 1, "ephemeralPub": pc.b64url(rekey.public())})
        cmd_id = str(uuid.uuid4())
        envelope = self.seal_command(link_id, command, request["seq"], request["issued_at"],
                                     request["issued_at"] + 60, cmd_id, None, link["epoch"])
        return {"envelope": envelope, "cmd_id": cmd_id, "epoch": link["epoch"] + 1}

    def op_adopt(self, request):
        link = self.links[request["link_id"]]
        epoch, rekey = link["pending"]
        link["secret"] = rekey.secret(pc.unb64url(request["public"]))
        link["epoch"] = epoch
        link["pending"] = None
        return {"epoch": epoch}

    def op_tamper(self, request):
        data = bytearray(blob(request, "envelope"))
        how = request["how"]
        length = struct.unpack(">H", bytes(data[1:3]))[0]
        header = json.loads(bytes(data[3:3 + length]))
        if how == "header":
            data[3 + length // 2] ^= 0x01
        elif how == "ciphertext":
            data[-1] ^= 0x01
        elif how in ("spaced", "from"):
            if how == "from":
                header["from"] = "mac" if header["from"] == "phone" else "phone"
                text = pc.canonical_bytes(header)
            else:
                text = json.dumps(header, separators=(", ", ": "), sort_keys=True).encode("utf-8")
            data = bytearray(bytes([1]) + struct.pack(">H", len(text)) + text + bytes(data[3 + length:]))
        else:
            raise ValueError("unknown tamper")
        return {"envelope": encode_blob(bytes(data))}


def encode_blob(data):
    return base64.b64encode(data).decode("ascii")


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
