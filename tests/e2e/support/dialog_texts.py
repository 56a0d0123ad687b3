#!/usr/bin/python3
# Prints, as one JSON list, the texts of every message dialog that the
# programs on the session's accessibility bus show: for each top-level
# window of the alert or dialog role, its labels' texts in order. The
# windows of other roles (the main window and its web page) are not walked.
# The end-to-end tests read the native quit dialog this way.
import json

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def labels(node, out):
    try:
        role = node.get_role_name()
        if role == "label":
            name = node.get_name()
            if name:
                out.append(name)
        for index in range(node.get_child_count()):
            child = node.get_child_at_index(index)
            if child is not None:
                labels(child, out)
    except gi.repository.GLib.Error:
        pass  # a window that closed while it was read


dialogs = []
desktop = Atspi.get_desktop(0)
for a in range(desktop.get_child_count()):
    application = desktop.get_child_at_index(a)
    if application is None:
        continue
    for w in range(application.get_child_count()):
        window = application.get_child_at_index(w)
        if window is None or window.get_role_name() not in ("alert", "dialog"):
            continue
        texts = []
        labels(window, texts)
        dialogs.append(texts)
print(json.dumps(dialogs))
