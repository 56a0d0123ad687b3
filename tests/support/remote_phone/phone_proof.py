"""Checks a device proof the way the relay service would."""

import json
import urllib.parse

import phone_crypto as pc

DEFAULT_PORTS = {"http": 80, "https": 443}


def expected_htu(url):
    """The URL without query and fragment, scheme and host lower-cased, a
    default port dropped and an empty path written "/"."""
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    host = parts.hostname or ""
    netloc = host
    if parts.username is not None:
        netloc = parts.netloc.rsplit("@", 1)[0] + "@" + host
    if parts.port is not None and DEFAULT_PORTS.get(scheme) != parts.port:
        netloc += ":%d" % parts.port
    path = parts.path or ("/" if scheme in DEFAULT_PORTS else "")
    return "%s://%s%s" % (scheme, netloc, path)


def segment(text):
    raw = pc.unb64url(text)
    if raw is None:
        raise ValueError("segment is not base64url")
    value = json.loads(raw)
    if pc.canonical_bytes(value) != raw:
        raise ValueError("segment is not canonical JSON")
    return value


def check_proof(proof, method, url, token, body):
    header_text, claims_text, signature_text = proof.split(".")
    header = segment(header_text)
    claims = segment(claims_text)
    jwk = header["jwk"]
    key = pc.unb64url(jwk["x"]) + pc.unb64url(jwk["y"])
    signature = pc.unb64url(signature_text)
    expected = {"htm": method.upper(), "htu": expected_htu(url)}
    if token is not None:
        expected["ath"] = pc.b64url(pc.sha256(token))
    if body is not None:
        expected["bh"] = pc.b64url(pc.sha256(body))
    valid = (
        header["alg"] == "ES256"
        and header["typ"] == "dpop+jwt"
        and jwk["kty"] == "EC"
        and jwk["crv"] == "P-256"
        and set(claims) == set(expected) | {"iat", "jti"}
        and all(claims[name] == value for name, value in expected.items())
        and signature is not None
        and pc.verify(key, signature, (header_text + "." + claims_text).encode("ascii"))
    )
    return {"valid": valid, "header": header, "claims": claims}
