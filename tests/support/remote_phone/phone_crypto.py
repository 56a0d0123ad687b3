"""The companion protocol's primitives as a phone computes them.

Written from the protocol's description alone, on python3-cryptography, so
that every value the desktop kit makes is checked by a second
implementation: canonical JSON, base64url, P-256 signatures and ECDH.
"""

import base64
import hashlib
import math

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (
    decode_dss_signature,
    encode_dss_signature,
)

URL_SAFE = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
CURVE = ec.SECP256R1()
ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


# -- base64url ---------------------------------------------------------------


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def unb64url(text):
    """The bytes of unpadded base64url text, or None when it is not acceptable."""
    raw = text.encode("utf-8")
    if any(byte not in URL_SAFE for byte in raw) or len(raw) % 4 == 1:
        return None
    return base64.urlsafe_b64decode(raw + b"=" * (-len(raw) % 4))


# -- canonical JSON ------------------------------------------------------------

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def _string(text):
    out = ['"']
    for ch in text:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _number(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if not math.isfinite(value):
        raise ValueError("not a finite number")
    return repr(value)


def canonical(value):
    """The canonical text: no whitespace, null members dropped, keys sorted
    by code point (which is UTF-8 byte order), minimal escapes."""
    if value is None:
        return "null"
    if isinstance(value, (bool, int, float)):
        return _number(value)
    if isinstance(value, str):
        return _string(value)
    if isinstance(value, list):
        return "[" + ",".join(canonical(item) for item in value) + "]"
    if isinstance(value, dict):
        members = sorted((key, item) for key, item in value.items() if item is not None)
        return "{" + ",".join(_string(key) + ":" + canonical(item) for key, item in members) + "}"
    raise TypeError("not a JSON value")


def canonical_bytes(value):
    return canonical(value).encode("utf-8")


# -- P-256 ---------------------------------------------------------------------


def raw_public(public_key):
    """X ‖ Y, 64 bytes."""
    numbers = public_key.public_numbers()
    return numbers.x.to_bytes(32, "big") + numbers.y.to_bytes(32, "big")


def public_from_raw(raw):
    if len(raw) != 64:
        raise ValueError("raw public keys are 64 bytes")
    return ec.EllipticCurvePublicKey.from_encoded_point(CURVE, b"\x04" + raw)


def public_of_scalar(scalar):
    return raw_public(ec.derive_private_key(int.from_bytes(scalar, "big"), CURVE).public_key())


def sign(private_key, message):
    """r ‖ s, 64 bytes."""
    r, s = decode_dss_signature(private_key.sign(message, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def verify(raw_key, signature, message):
    if len(signature) != 64:
        return False
    r = int.from_bytes(signature[:32], "big")
    s = int.from_bytes(signature[32:], "big")
    if not (0 < r < ORDER and 0 < s < ORDER):
        return False
    try:
        public_from_raw(raw_key).verify(encode_dss_signature(r, s), message, ec.ECDSA(hashes.SHA256()))
    except (InvalidSignature, ValueError):
        return False
    return True


def ecdh(private_key, raw_peer):
    return private_key.exchange(ec.ECDH(), public_from_raw(raw_peer))


def sha256(data):
    return hashlib.sha256(data).digest()
