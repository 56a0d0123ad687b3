"""The commands a phone writes and the events it reads, from the wire
tables alone."""

import json

import phone_crypto as pc

# Command type -> (required fields, optional fields).
COMMANDS = {
    "resource.request": (["request"], []),
    "chat.send": (["threadID", "text"], []),
    "chat.start": (["text"], ["agentID", "provider", "title"]),
    "chat.stop": (["threadID"], []),
    "approval.decide": (["approvalID", "threadID", "decision", "nonce"], []),
    "routine.run": (["routineID"], []),
    "thread.fetch": (["threadID"], ["before", "limit"]),
    "rekey": (["epoch", "ephemeralPub"], []),
    "ping": ([], []),
}

REQUEST_KEYS = [
    "operation", "workspaceID", "parentWorkspaceID", "agentID", "threadID", "paneID", "routineID", "path", "name",
    "text", "provider", "model", "mode", "instructions", "enabled", "skills", "memory", "expectedDigest", "offset",
    "limit", "kind", "schedule", "clearWorkspace",
]

# Event type -> members it always carries besides "type".
EVENTS = {
    "snapshot": ["macName", "appVersion", "agents", "threads", "approvals", "routines", "panes", "generatedAt",
                 "workspaces", "capabilities"],
    "thread.upsert": ["thread"],
    "thread.delta": ["threadID"],
    "thread.status": ["threadID", "status"],
    "approval.opened": ["approval"],
    "approval.resolved": ["approvalID", "threadID"],
    "agent.activity": ["agents", "panes"],
    "routine.state": ["routines"],
    "presence": ["online", "macName", "appVersion"],
    "command.result": ["result"],
    "resource.result": ["result"],
}


def write_command(command_type, members):
    required, optional = COMMANDS[command_type]
    unknown = set(members) - set(required) - set(optional)
    if unknown:
        raise ValueError("not a field of %s: %s" % (command_type, sorted(unknown)))
    missing = [name for name in required if name not in members]
    if missing:
        raise ValueError("missing %s" % missing)
    if command_type == "resource.request":
        request = members["request"]
        if "operation" not in request or set(request) - set(REQUEST_KEYS):
            raise ValueError("not a resource request")
    command = {"type": command_type}
    command.update(members)
    return command


def read_event(text):
    """The event of canonical text; refuses any other byte form."""
    event = json.loads(text)
    if pc.canonical(event) != text:
        raise ValueError("event is not canonical JSON")
    if event.get("type") not in EVENTS:
        raise ValueError("unknown event type")
    missing = [name for name in EVENTS[event["type"]] if name not in event]
    if missing:
        raise ValueError("event lacks %s" % missing)
    if any(value is None for value in event.values()):
        raise ValueError("an event never writes null")
    return event
