"""The link key schedule, sealing, pairing values and link grants as a
phone computes them, written from the protocol's description alone."""

import hashlib
import hmac
import json
import struct
import urllib.parse

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import phone_crypto as pc

# The protocol's fixed labels; the desktop holds the same bytes.
DIRECTION_LABEL = b"VelmoraZenth-dir-key-v1."
LINK_LABEL = b"VelmoraZenth-link-key-v1."
EPOCH_LABEL = b"VelmoraZenth-epoch-key-v1."
CODE_LOOKUP_LABEL = b"VelmoraZenth-pair-code-lookup-v1"
PAIRING_TAG_LABEL = b"VelmoraZenth-pair-tag-v1."
PAIR_CODE_LABEL = b"VelmoraZenth-pair-code-key-v1."

DIRECTIONS = {"mac": b"mac->phone", "phone": b"phone->mac"}
CODE_ALPHABET = "23456789ABCDEFGHJKMNPQRSTVWXYZ"
SCOPE_ORDER = ["read", "control", "approve", "approve:session", "manage", "files:write", "terminal:control", "git:write"]


def hkdf32(salt, key_material, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(key_material)


def link_key(link_id, ka_secret, pairing_secret):
    return hkdf32(LINK_LABEL, ka_secret + pairing_secret, link_id.encode("utf-8"))


def epoch_key(link_id, root_key, epoch, secret=None):
    material = root_key + (secret or b"")
    return hkdf32(EPOCH_LABEL, material, link_id.encode("utf-8") + struct.pack(">I", epoch))


def direction_key(epoch_key_bytes, sender):
    return hkdf32(DIRECTION_LABEL, epoch_key_bytes, DIRECTIONS[sender])


def nonce(epoch, seq):
    return struct.pack(">IQ", epoch, seq)


def seal(epoch_key_bytes, sender, aad, plaintext, epoch, seq):
    cipher = ChaCha20Poly1305(direction_key(epoch_key_bytes, sender))
    return cipher.encrypt(nonce(epoch, seq), plaintext, aad)


def open_sealed(epoch_key_bytes, sender, aad, sealed, epoch, seq):
    cipher = ChaCha20Poly1305(direction_key(epoch_key_bytes, sender))
    return cipher.decrypt(nonce(epoch, seq), sealed, aad)


class Rekey:
    def __init__(self):
        self.private = x25519.X25519PrivateKey.generate()

    def public(self):
        return self.private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)

    def secret(self, peer):
        shared = self.private.exchange(x25519.X25519PublicKey.from_public_bytes(peer))
        if shared == bytes(32):
            raise ValueError("all-zero X25519 result")
        return shared


# -- pairing ---------------------------------------------------------------


def normalize_code(typed):
    return "".join(ch for ch in typed.upper() if ch in CODE_ALPHABET)


def code_lookup_hash(code):
    return pc.b64url(hashlib.sha256(CODE_LOOKUP_LABEL + normalize_code(code).encode("utf-8")).digest())


def code_key(code, pairing_id):
    return hkdf32(PAIR_CODE_LABEL, normalize_code(code).encode("utf-8"), pairing_id.encode("utf-8"))


def transcript(pairing_id, mac_id, phone_id, mac_keys, phone_keys):
    values = [pairing_id.encode("utf-8"), mac_id.encode("utf-8"), phone_id.encode("utf-8"),
              mac_keys[0], mac_keys[1], phone_keys[0], phone_keys[1]]
    out = b""
    for value in values:
        if len(value) > 65535:
            raise ValueError("transcript value too long")
        out += struct.pack(">H", len(value)) + value
    return out


def claim_tag(key, message):
    return hmac.new(key, PAIRING_TAG_LABEL + message, hashlib.sha256).digest()


def sas(key, transcript_bytes):
    number = struct.unpack(">I", claim_tag(key, b"sas" + transcript_bytes)[:4])[0]
    return "%06d" % (number % 1000000)


def parse_pairing_uri(uri):
    """The values of a velmora://pair URI, members in their fixed order."""
    prefix = "velmora://pair?"
    if not uri.startswith(prefix):
        raise ValueError("not a pairing URI")
    members = [piece.split("=", 1) for piece in uri[len(prefix):].split("&")]
    names = [name for name, _ in members]
    if names not in (["p", "m", "k", "s"], ["p", "m", "k", "s", "n"]):
        raise ValueError("pairing URI members out of order")
    values = dict(members)
    sig_text, ka_text = values["k"].split(".")
    return {
        "pairing_id": urllib.parse.unquote(values["p"], errors="strict"),
        "mac_id": urllib.parse.unquote(values["m"], errors="strict"),
        "mac_keys": (pc.unb64url(sig_text), pc.unb64url(ka_text)),
        "secret": pc.unb64url(values["s"]),
        "name": urllib.parse.unquote(values["n"], errors="strict") if "n" in values else None,
    }


# -- link grant -------------------------------------------------------------


def grant_signing_input(grant):
    scopes = sorted(grant["scopes"], key=SCOPE_ORDER.index)
    members = {name: grant[name] for name in ("link_id", "mac_id", "phone_id", "epoch", "created_at")}
    members["phone_keys"] = {"sig_pub": grant["phone_keys"]["sig_pub"], "ka_pub": grant["phone_keys"]["ka_pub"]}
    members["scopes"] = scopes
    return pc.canonical_bytes(members)


def verify_grant(grant, mac_sig_pub):
    signature = pc.unb64url(grant["mac_signature"])
    if signature is None or any(scope not in SCOPE_ORDER for scope in grant["scopes"]):
        return False
    return pc.verify(mac_sig_pub, signature, grant_signing_input(grant))
