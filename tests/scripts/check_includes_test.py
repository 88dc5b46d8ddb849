#!/usr/bin/env python3
"""scripts/check-includes.py: the real tree keeps its layers, and a planted include that looks up
or sideways is named with its file and line."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-includes.py"


def run(src):
    return subprocess.run([sys.executable, str(SCRIPT), "--src", str(src)], capture_output=True, text=True)


class IncludeRules(unittest.TestCase):
    def test_the_tree_keeps_its_layers(self):
        r = run(ROOT / "src")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_planted_include_is_named(self):
        # (file, the include planted into it, what the check says)
        cases = [
            ("platform/folders.hpp", "lib/setup.hpp", "a layer above (lib over platform)"),
            ("database/sqlite.hpp", "remote_control/session/session_snapshot.hpp", "a layer above"),
            ("remote_control/transport/transport.hpp", "remote_control/video/capture.hpp", "a layer above"),
            ("remote_control/base/access_mode.hpp", "database/app_error.hpp", "a layer above"),
            ("shell/bridge.hpp", "lib/setup.hpp", "a layer above (lib over shell)"),
            ("services/remote_session.hpp", "shell/desktop_shell.hpp", "a layer above (shell over services)"),
        ]
        for file, include, why in cases:
            with self.subTest(file=file, include=include), tempfile.TemporaryDirectory() as tmp:
                src = pathlib.Path(tmp) / "src"
                shutil.copytree(ROOT / "src", src)
                target = src / file
                lines = target.read_text(encoding="utf-8").splitlines()
                lines.insert(3, f'#include "{include}"')
                target.write_text("\n".join(lines) + "\n", encoding="utf-8")
                r = run(src)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(f'{file}:4: includes "{include}" from {why}', r.stdout)
                self.assertEqual(len(r.stdout.splitlines()), 1, r.stdout)

    def test_a_folder_in_no_layer_is_named_and_library_headers_pass(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = pathlib.Path(tmp) / "src"
            for rel, text in {
                "support/a.hpp": "#pragma once\n",
                "tray/t.hpp": '#pragma once\n#include "support/a.hpp"\n',
                "lib/l.cpp": '#include "tray/t.hpp"\n#include "support/a.hpp"\n#include <vector>\n',
                "nowhere/n.cpp": '#include "support/a.hpp"\n',
                "support/b.cpp": '#include "support/a.hpp"\n#include "missing/header.hpp"\n',
            }.items():
                (src / rel).parent.mkdir(parents=True, exist_ok=True)
                (src / rel).write_text(text, encoding="utf-8")
            r = run(src)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stdout.splitlines(), ["nowhere/n.cpp: its folder is in no layer of scripts/check-includes.py"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
