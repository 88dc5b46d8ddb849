#!/usr/bin/python3
# Prints what a screen reader meets on the accessibility bus of the session bus: one JSON line
# per named object of every application, {"app", "pid", "role", "name"}, walked from each
# application through the web views' embedded trees. Usage: atspi-tree.py [APP_NAME_SUBSTRING]
import json
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

want = sys.argv[1] if len(sys.argv) > 1 else ''
desktop = Atspi.get_desktop(0)
seen = 0
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is None:
        continue
    try:
        app_name = app.get_name() or ''
        pid = app.get_process_id()
    except Exception:  # an application that went away meanwhile
        continue
    if want and want not in app_name:
        continue
    stack = [(app, 0)]
    while stack and seen < 20000:
        node, depth = stack.pop()
        seen += 1
        try:
            name = node.get_name() or ''
            role = node.get_role_name() or ''
            count = node.get_child_count()
        except Exception:
            continue
        if name:
            print(json.dumps({'app': app_name, 'pid': pid, 'role': role, 'name': name}, ensure_ascii=False))
        if depth < 60:
            for k in range(count - 1, -1, -1):
                try:
                    child = node.get_child_at_index(k)
                except Exception:
                    child = None
                if child is not None:
                    stack.append((child, depth + 1))
