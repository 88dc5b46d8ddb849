#!/usr/bin/env python3
"""Holds the source tree to its layers. Each folder under src/ has one row: the folders it may
include besides its own. A C library's headers may appear only in the folders of its wrapper.
Tests mirror src/: tests/X may include src/X itself, the folders below it, the shared fixtures
and the real parts above it that its row names; the fixtures and the benchmarks reach any folder
but the programs'; a test folder's own headers serve that folder only. Prints each include that
breaks a rule (file, line, include), and each grant of the tables that no file uses (a folder a
row names that no file of the row's folder includes, a library no file of its wrapper folder
includes), so that the rows stay exact, and exits 1; exits 0 when there is none. Reads #include
lines only.

    scripts/check-includes.py [--root DIR]
"""

import argparse
import pathlib
import re
import sys

# A folder is a path under src/; a file belongs to the longest folder of the table that holds it
# (src/platform/linux/x.cpp belongs to platform). Bottom to top; each row names the folders its
# folder uses, no more, so that a new arrow is a change of this table.
# What the control channel and the clipboard both build on.
OVER_HANDSHAKE = ["support", "platform", "domain", "remote_control/transport", "remote_control/handshake"]
ALLOWED = {
    "support": [],
    "platform": ["support"],  # the operating system only: nothing of the application
    "domain": ["support", "platform"],  # the engine's records that storage keeps too
    "database": ["support", "platform", "domain"],
    # The session machinery: each subsystem names the ones it builds on; only identity keeps
    # anything in app.db.
    "remote_control/transport": ["support", "platform"],
    "remote_control/identity": ["support", "platform", "domain", "database"],
    "remote_control/rendezvous": ["support", "domain", "remote_control/transport", "remote_control/identity"],
    "remote_control/handshake": ["support", "domain", "remote_control/transport"],
    "remote_control/files": ["support", "platform", "remote_control/transport"],
    "remote_control/control": OVER_HANDSHAKE + ["remote_control/files"],
    "remote_control/clipboard": OVER_HANDSHAKE + ["remote_control/control"],
    "remote_control/video": ["support", "platform", "domain", "remote_control/transport"],
    "remote_control/signaling": ["support", "remote_control/transport"],
    "remote_control/session": [
        "support",
        "platform",
        "domain",
        "remote_control/transport",
        "remote_control/handshake",
        "remote_control/control",
        "remote_control/clipboard",
        "remote_control/video",
        "remote_control/signaling",
    ],
    # The local rendezvous service and its signaling hub: the listen proof and the ticket are
    # the rendezvous client's wire files, so neither identity nor storage is needed here.
    "rendezvous_server": [
        "support",
        "domain",
        "remote_control/transport",
        "remote_control/rendezvous",
        "remote_control/signaling",
    ],
    "services": [
        "support",
        "platform",
        "domain",
        "database",
        "remote_control/transport",
        "remote_control/identity",
        "remote_control/rendezvous",
        "remote_control/handshake",
        "remote_control/files",
        "remote_control/control",
        "remote_control/video",
        "remote_control/signaling",
        "remote_control/session",
    ],
    "commands": [
        "support",
        "platform",
        "domain",
        "database",
        "remote_control/identity",
        "remote_control/handshake",
        "remote_control/files",
        "remote_control/control",
        "remote_control/video",
        "remote_control/session",
        "services",
    ],
    # The desktop shell's interfaces and what it serves; its GTK and WebKit backend, which sees
    # only the shell's interfaces, in shell/gtk.
    "shell": ["support", "platform", "remote_control/video", "remote_control/session", "services", "commands"],
    "shell/gtk": ["support", "platform", "shell"],
    # The application: start-up, state, the command table, the tray's handlers.
    "app": [
        "support",
        "platform",
        "database",
        "remote_control/identity",
        "remote_control/rendezvous",
        "remote_control/handshake",
        "remote_control/video",
        "remote_control/session",
        "services",
        "commands",
        "shell",
    ],
    "bin/pellock": [
        "support",
        "platform",
        "domain",
        "remote_control/identity",
        "remote_control/rendezvous",
        "remote_control/handshake",
        "remote_control/video",
        "remote_control/signaling",
        "rendezvous_server",
        "services",
    ],
    "bin/velmar": ["app", "commands"],  # the version --version prints
}

# Where each C library's headers may appear: the folders of its wrapper.
LIBRARIES = [
    ("X11", re.compile(r"X11/"), ["platform/linux"]),
    ("GStreamer", re.compile(r"gst/"), ["remote_control/transport"]),
    ("GTK/WebKit", re.compile(r"(gtk|gdk|webkit2|libnotify|libayatana-appindicator)/"), ["shell/gtk"]),
    ("GLib", re.compile(r"(glib|gio)(/|\.h$|-unix\.h$)|glib-object\.h$"), ["platform/linux", "shell", "remote_control/transport"]),
    ("sqlite3", re.compile(r"sqlite3\.h$"), ["database"]),
    ("usrsctp", re.compile(r"usrsctp\.h$"), ["remote_control/transport/sctp"]),
    ("libav*", re.compile(r"lib(avcodec|avformat|avutil|swscale|swresample)/"), ["remote_control/video"]),
]

# Tests mirror src/: tests/X may include src/X itself, every folder below it (what its row names
# and what those rows name in turn), the fixtures and the libraries of the wrappers inside X. Some run with the real parts of a layer above theirs; each
# such reach is named here, with why.
TEST_REACH = {
    "platform": ["remote_control/video", "remote_control/control"],  # the pattern seen through capture; XTest through native input
    "remote_control/handshake": ["services"],  # the host's real secret verifier and session binding
    "remote_control/session": ["app"],  # the shell's event sink
    "remote_control/signaling": ["domain", "rendezvous_server"],  # a real hub and its device codes
    "services": ["rendezvous_server", "commands", "app"],  # a real hub; set-up's hub and the command table
    "commands": ["shell", "app"],  # commands through the bridge and the dispatcher
}
TEST_LIBRARIES = {
    "remote_control/video": ["X11"],  # the capture tests paint their display
    "app": ["GLib"],  # the tests run the shell's main loop
}
# The shared fixtures and test tools stand in for a desktop, two machines or a server, and the
# benchmarks drive them: they reach every folder but the programs' and use every library.
FREE = ["tests/testing", "tests/tools", "bench"]
FIXTURES = "testing"  # tests/testing, included as "testing/..."
PROGRAMS = ["bin/velmar"]  # nothing includes the program's own source

QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ANGLED = re.compile(r"^\s*#\s*include\s+<([^>]+)>")


def check_table():
    """The rows themselves: every folder named has a row, and nothing reaches itself again."""
    problems = [f"{folder}: may include {other}, which has no row" for folder, allowed in ALLOWED.items()
                for other in allowed if other not in ALLOWED]
    seen, done = set(), set()

    def visit(folder, path):
        if folder in done:
            return
        if folder in seen:
            problems.append("the rows make a cycle: " + " -> ".join(path + [folder]))
            return
        seen.add(folder)
        for other in ALLOWED.get(folder, []):
            visit(other, path + [folder])
        done.add(folder)

    for folder in ALLOWED:
        visit(folder, [])
    return problems


def under(path, prefixes):
    return any(path == p or path.startswith(p + "/") for p in prefixes)


def folder_of(path):
    """The longest folder of the table that holds path (a path under src/), or None."""
    parts = pathlib.PurePosixPath(path).parts
    for n in range(len(parts) - 1, 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in ALLOWED:
            return candidate
    return None


class Rules:
    """What one file may include: `reach`, the src folders (None: any but the programs'), whether
    it may use the fixtures, and the libraries it may use (None: any)."""

    def __init__(self, place, reach, fixtures, libraries):
        self.place, self.reach, self.fixtures, self.libraries = place, reach, fixtures, libraries


def wrapped_in(folder):
    """The libraries whose wrapper lies in folder or below it."""
    return {name for name, _, folders in LIBRARIES if any(under(f, [folder]) for f in folders)}


def below(folder):
    """Every folder that folder builds on, directly or through another: what its tests may set up."""
    seen, todo = set(), list(ALLOWED[folder])
    while todo:
        other = todo.pop()
        if other not in seen:
            seen.add(other)
            todo.extend(ALLOWED.get(other, []))
    return seen


def rules_for(rel):
    """The rules of a file given as a path from the root (src/..., tests/..., bench/...)."""
    top, _, rest = rel.partition("/")
    if under(rel, FREE):
        return Rules(rel.rsplit("/", 1)[0], None, True, None)
    if top == "src":
        own = folder_of(rest)
        if own is None:
            return None
        libraries = {name for name, _, folders in LIBRARIES if under(rest, folders)}
        return Rules(own, {own, *ALLOWED[own]}, False, libraries)
    if top == "tests":
        own = folder_of(rest)
        if own is None:
            return None
        reach = {own, *below(own), *TEST_REACH.get(own, [])}
        return Rules("tests/" + own, reach, True, wrapped_in(own) | set(TEST_LIBRARIES.get(own, [])))
    return None


def library_of(header):
    for name, pattern, _ in LIBRARIES:
        if pattern.match(header):
            return name
    return None


def unused_grants(folders_used, libraries_used):
    """The grants that no file uses: each row's folders (of src and of the tests' reach above
    their own) and each wrapper folder's and test folder's libraries."""
    problems = [f"{folder}: its row names {other}, which no file of {folder} includes"
                for folder, allowed in ALLOWED.items() for other in allowed
                if other not in folders_used.get(folder, set())]
    problems += [f"tests/{folder}: TEST_REACH names {other}, which no file of tests/{folder} includes"
                 for folder, reach in TEST_REACH.items() for other in reach
                 if other not in folders_used.get("tests/" + folder, set())]
    problems += [f"{folder}: {name} may appear there, and no file under it includes it"
                 for name, _, folders in LIBRARIES for folder in folders
                 if not any(under(place, [folder]) and name in used
                            for place, used in libraries_used.items() if not place.startswith("tests/"))]
    problems += [f"tests/{folder}: TEST_LIBRARIES names {name}, which no file of tests/{folder} includes"
                 for folder, names in TEST_LIBRARIES.items() for name in names
                 if name not in libraries_used.get("tests/" + folder, set())]
    return problems


def check(root):
    src, tests = root / "src", root / "tests"
    problems = list(check_table())
    # What the files use, by the folder of their rules (a src file's library by its own folder,
    # so that a wrapper below its row's folder is told apart).
    folders_used, libraries_used = {}, {}
    files = sorted(p for top in ("src", "tests", "bench") for p in (root / top).rglob("*")
                   if p.suffix in (".hpp", ".cpp", ".h", ".c") and p.is_file())
    for file in files:
        rel = file.relative_to(root).as_posix()
        rules = rules_for(rel)
        if rules is None:
            problems.append(f"{rel}: its folder has no row in scripts/check-includes.py")
            continue
        for number, line in enumerate(file.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = ANGLED.match(line)
            if m:
                library = library_of(m.group(1))
                if library:
                    where = rel.rsplit("/", 1)[0].removeprefix("src/") if top_of(rel) == "src" else rules.place
                    libraries_used.setdefault(where, set()).add(library)
                if library and rules.libraries is not None and library not in rules.libraries:
                    problems.append(f"{rel}:{number}: includes <{m.group(1)}> of {library} outside its wrapper")
                continue
            m = QUOTED.match(line)
            if not m:
                continue
            target = m.group(1)
            if (file.parent / target).is_file() and not (src / target).is_file():
                continue  # beside the file: the benchmarks' and the fixtures' own headers
            if target.startswith(FIXTURES + "/") and (tests / target).is_file():
                if not rules.fixtures:
                    problems.append(f"{rel}:{number}: includes \"{target}\", a test fixture")
                continue
            if (tests / target).is_file() and not (src / target).is_file():
                home = pathlib.PurePosixPath("tests", target).parent.as_posix()
                if pathlib.PurePosixPath(rel).parent.as_posix() != home:
                    problems.append(f"{rel}:{number}: includes \"{target}\", a header of {home}; "
                                    "what several test folders share lives in tests/testing")
                continue
            if not (src / target).is_file():
                continue  # a library's header or a generated one: not ours to place
            theirs = folder_of(target)
            if theirs is None or theirs == rules.place:
                continue
            folders_used.setdefault(rules.place, set()).add(theirs)
            if rules.reach is None:
                if under(theirs, PROGRAMS):
                    problems.append(f"{rel}:{number}: includes \"{target}\" of the program {theirs}")
                continue
            if theirs not in rules.reach:
                problems.append(f"{rel}:{number}: includes \"{target}\" from {theirs}, which {rules.place} may not include")
    return problems + unused_grants(folders_used, libraries_used)


def top_of(rel):
    return rel.partition("/")[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_root = pathlib.Path(__file__).resolve().parent.parent
    parser.add_argument("--root", type=pathlib.Path, default=default_root)
    args = parser.parse_args()
    problems = check(args.root)
    for p in problems:
        print(p)
    if problems:
        print(f"include rules: {len(problems)} include(s) or grant(s) break the rules", file=sys.stderr)
        return 1
    print("include rules: every include keeps to its folder's row")
    return 0


if __name__ == "__main__":
    sys.exit(main())
