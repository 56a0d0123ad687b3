#!/usr/bin/python3
# Chooses an item of the program's application menu by its label, through
# the session's accessibility bus, as a screen reader would: the first
# "menu item" named argv[1] of the session's applications has its first
# action done. Prints "chosen", or "missing" when no such item is there
# (yet). With --state after the label it only prints whether the item is
# "enabled" or "disabled".
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find(node, label, depth=0):
    if depth > 12:
        return None
    try:
        if node.get_role_name() == "menu item" and node.get_name() == label:
            return node
        for index in range(node.get_child_count()):
            child = node.get_child_at_index(index)
            if child is not None:
                found = find(child, label, depth + 1)
                if found is not None:
                    return found
    except gi.repository.GLib.Error:
        pass  # a window that closed while it was read
    return None


label = sys.argv[1]
state_only = sys.argv[2:] == ["--state"]
desktop = Atspi.get_desktop(0)
for a in range(desktop.get_child_count()):
    application = desktop.get_child_at_index(a)
    if application is None:
        continue
    item = find(application, label)
    if item is not None:
        if state_only:
            enabled = item.get_state_set().contains(Atspi.StateType.ENABLED)
            print("enabled" if enabled else "disabled")
            sys.exit(0)
        item.get_action_iface().do_action(0)
        print("chosen")
        sys.exit(0)
print("missing")
