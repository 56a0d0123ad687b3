"""Sealed envelopes and signed commands as a phone makes and reads them."""

import json
import struct

import phone_crypto as pc
import phone_link as pl

MAX_HEADER = 2048
MAX_CIPHERTEXT = 262144 + 16
LIFETIME_CAPS = {"resource.request": 300, "chat.send": 900, "chat.start": 900, "chat.stop": 120,
                 "approval.decide": 1800, "routine.run": 300, "thread.fetch": 60, "rekey": 60, "ping": 30}


def header_bytes(header):
    return pc.canonical_bytes(header)


def aad(header):
    return bytes([header["v"]]) + header_bytes(header)


def encode(header, ciphertext):
    text = header_bytes(header)
    if len(text) > MAX_HEADER:
        raise ValueError("header too large")
    return bytes([1]) + struct.pack(">H", len(text)) + text + ciphertext


def decode(data):
    if len(data) < 3 or data[0] != 1:
        raise ValueError("not an envelope of version 1")
    length = struct.unpack(">H", data[1:3])[0]
    if length > MAX_HEADER or len(data) < length + 19:
        raise ValueError("bad header length")
    text = data[3:3 + length]
    header = json.loads(text)
    if header.get("v") != 1 or header_bytes(header) != text:
        raise ValueError("header not canonical or not version 1")
    ciphertext = data[3 + length:]
    if len(ciphertext) > MAX_CIPHERTEXT:
        raise ValueError("ciphertext too large")
    return header, ciphertext


def seal(header, plaintext, epoch_key):
    return encode(header, pl.seal(epoch_key, header["from"], aad(header), plaintext, header["epoch"], header["seq"]))


def open_envelope(header, ciphertext, epoch_key):
    return pl.open_sealed(epoch_key, header["from"], aad(header), ciphertext, header["epoch"], header["seq"])


def signed_command(signing_key, cmd_id, link_id, command, issued_at, expires_at, attestation=None):
    members = {"cmd_id": cmd_id, "link_id": link_id, "command": command, "issued_at": issued_at,
               "expires_at": expires_at}
    signature = pc.sign(signing_key, pc.canonical_bytes(members))
    out = dict(members)
    out["sig"] = pc.b64url(signature)
    if attestation is not None:
        out["attestation"] = attestation
    return out


def event_header(event):
    """What a header must carry for an event of its type."""
    kind = event["type"]
    expected = {}
    if kind == "thread.upsert":
        expected["thread_id"] = event["thread"]["id"]
    elif kind in ("thread.delta", "thread.status"):
        expected["thread_id"] = event["threadID"]
    elif kind == "approval.opened":
        expected.update(thread_id=event["approval"]["threadID"], approval_id=event["approval"]["id"],
                        risk=event["approval"]["risk"])
    elif kind == "approval.resolved":
        expected.update(thread_id=event["threadID"], approval_id=event["approvalID"])
    return expected
