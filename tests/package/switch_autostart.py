#!/usr/bin/python3
# Turns autostart on in a running velmar as a user does, over the accessibility tree (the
# packaged velmar has no WebDriver): accepts the agreement of a new profile, opens the settings
# and clicks the "开机自动启动" switch. Needs DISPLAY and the session bus of that velmar.
# Usage: switch_autostart.py PID
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

pid = int(sys.argv[1])


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.get_child_count()
    except Exception:  # the page replaced the node meanwhile
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def apps():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                yield app
        except Exception:
            continue


# The first showing, enabled node of the role whose name is `name` (or begins with it: `prefix`).
def find(role, name, prefix=False, timeout=60):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        for app in apps():
            for node in walk(app):
                try:
                    text = (node.get_name() or "").strip()
                    if node.get_role_name() == role and (text.startswith(name) if prefix else text == name):
                        states = node.get_state_set()
                        if states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.ENABLED):
                            return node
                except Exception:
                    continue
        time.sleep(0.2)
    raise SystemExit(f"switch_autostart: no {role} named {name!r} in velmar's accessibility tree")


def press(node):
    if Atspi.Action.get_n_actions(node) == 0:
        raise SystemExit(f"switch_autostart: {node.get_role_name()} {node.get_name()!r} has no action")
    Atspi.Action.do_action(node, 0)


press(find("check box", "我已阅读", prefix=True))
press(find("push button", "同意并开始使用"))
press(find("push button", "设置"))
press(find(sys.argv[2] if len(sys.argv) > 2 else "toggle button", "开机自动启动"))
print("CLICKED")
