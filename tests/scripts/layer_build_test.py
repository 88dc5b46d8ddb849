#!/usr/bin/env python3
"""The build holds the layers too: a file compiled with its own folder's flags (taken from the
tree's compile_commands.json) finds the headers of the folders below it and of the libraries it
wraps, and nothing else: an upward, a sideways or a misplaced-library include does not compile.

Usage: layer_build_test.py BUILD_DIR"""

import json
import pathlib
import shlex
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = None


def flags_of(folder):
    """The compile command of one source of src/FOLDER/, without its output and dependency files."""
    entries = json.loads((BUILD_DIR / "compile_commands.json").read_text())
    for entry in entries:
        if f"/src/{folder}/" in entry["file"]:
            words, kept, skip = shlex.split(entry["command"]), [], False
            for word in words:
                if skip:
                    skip = False
                elif word in ("-o", "-MT", "-MF", "-c"):
                    skip = True
                elif word not in ("-MD", entry["file"]):
                    kept.append(word)
            return kept, entry["directory"]
    raise AssertionError(f"no source of src/{folder} in compile_commands.json")


def compiles(folder, include):
    command, directory = flags_of(folder)
    with tempfile.TemporaryDirectory() as tmp:
        probe = pathlib.Path(tmp) / "probe.cpp"
        probe.write_text(f"#include {include}\n")
        r = subprocess.run(command + ["-fsyntax-only", str(probe)], cwd=directory, capture_output=True, text=True)
        return r.returncode == 0, r.stderr


class LayerBuild(unittest.TestCase):
    def test_each_folder_reaches_only_what_its_layer_links(self):
        # (folder, include, compiles?)
        cases = [
            ("database", '"domain/access_mode.hpp"', True),
            ("database", '"remote_control/session/session_snapshot.hpp"', False),  # upward
            ("services", '"remote_control/transport/peer_transport.hpp"', True),
            ("services", '"rendezvous_server/local_server.hpp"', False),  # sideways: siblings over remote_control
            ("rendezvous_server", '"services/remote_session.hpp"', False),
            ("remote_control", "<gst/gst.h>", True),
            ("database", "<gst/gst.h>", False),  # a library outside the layer that wraps it
            ("commands", "<gtk/gtk.h>", False),
        ]
        for folder, include, expected in cases:
            with self.subTest(folder=folder, include=include):
                ok, errors = compiles(folder, include)
                self.assertEqual(ok, expected, errors[-2000:])
                if not expected:
                    self.assertIn("No such file or directory", errors)


if __name__ == "__main__":
    BUILD_DIR = pathlib.Path(sys.argv.pop(1)).resolve()
    unittest.main()
