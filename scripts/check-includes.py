#!/usr/bin/env python3
"""Holds the source tree to its layers: a file under src/ may include headers of its own folder
and of the folders below it, never of a folder above. Prints each include that breaks the rule (file, line, include) and exits 1; exits 0
when there is none. Reads #include lines only.

    scripts/check-includes.py [--src DIR]
"""

import argparse
import pathlib
import re
import sys

# Bottom to top. A folder is a path under src/; a file belongs to the longest folder that holds
# it (src/platform/linux/x.cpp belongs to platform).
LAYERS = [
    "support",
    "platform",  # the operating system only: nothing of the application
    "domain",  # the engine's records that storage keeps too
    "database",
    "remote_control/identity",
    "remote_control/transport",
    "remote_control/rendezvous",
    "remote_control/handshake",
    "remote_control/files",
    "remote_control/control",
    "remote_control/clipboard",
    "remote_control/video",
    "remote_control/signaling",
    "remote_control/session",
    "rendezvous_server",  # the local rendezvous service and its signaling hub
    "services",
    "commands",
    "shell",  # the GTK/WebKit shell: its interfaces here, the GTK backend in shell/gtk
    "app",  # the application: start-up, state, the command table, the tray's handlers
    "bin",
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_table():
    return {folder: i for i, folder in enumerate(LAYERS)}


def folder_of(path, rank):
    """The longest folder of the table that holds path (a path under src/), or None."""
    parts = pathlib.PurePosixPath(path).parts
    for n in range(len(parts) - 1, 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in rank:
            return candidate
    return None


def check(src):
    rank = layer_table()
    problems = []
    files = sorted(p for p in src.rglob("*") if p.suffix in (".hpp", ".cpp", ".h", ".c") and p.is_file())
    for file in files:
        rel = file.relative_to(src).as_posix()
        own = folder_of(rel, rank)
        if own is None:
            problems.append(f"{rel}: its folder is in no layer of scripts/check-includes.py")
            continue
        for number, line in enumerate(file.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if not (src / target).is_file():
                continue  # a library's header or a generated one: not ours to place
            theirs = folder_of(target, rank)
            if theirs is None or theirs == own:
                continue
            if rank[theirs] > rank[own]:
                problems.append(f"{rel}:{number}: includes \"{target}\" from a layer above ({theirs} over {own})")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_src = pathlib.Path(__file__).resolve().parent.parent / "src"
    parser.add_argument("--src", type=pathlib.Path, default=default_src)
    args = parser.parse_args()
    problems = check(args.src)
    for p in problems:
        print(p)
    if problems:
        print(f"include rules: {len(problems)} include(s) break the layers", file=sys.stderr)
        return 1
    print("include rules: every include looks down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
