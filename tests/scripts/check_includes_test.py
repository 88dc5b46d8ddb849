#!/usr/bin/env python3
"""scripts/check-includes.py: the real tree keeps its rows, and a planted include that looks up,
sideways, into a fixture, into another test folder or at a library outside its wrapper is named with its file and line,
and a grant of the tables that no file uses is named."""

import importlib.util
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-includes.py"


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True)


def copy_tree(tmp):
    root = pathlib.Path(tmp)
    for top in ("src", "tests", "bench"):
        shutil.copytree(ROOT / top, root / top, ignore=shutil.ignore_patterns("*.py", "*.sh", "node_modules"))
    return root


class IncludeRules(unittest.TestCase):
    def test_the_tree_keeps_its_rows(self):
        r = run(ROOT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_planted_include_is_named(self):
        # (file, the include planted into it, what the check says)
        cases = [
            ("src/platform/folders.hpp", '"app/setup.hpp"', 'from app, which platform may not include'),
            ("src/database/sqlite.hpp", '"remote_control/session/session_snapshot.hpp"',
             'from remote_control/session, which database may not include'),
            ("src/remote_control/transport/peer_transport.hpp", '"remote_control/video/capture.hpp"',
             'from remote_control/video, which remote_control/transport may not include'),
            ("src/domain/access_mode.hpp", '"database/app_error.hpp"', 'from database, which domain may not include'),
            ("src/shell/bridge.hpp", '"app/setup.hpp"', 'from app, which shell may not include'),
            # sideways: neither subsystem builds on the other
            ("src/remote_control/files/file_message.hpp", '"remote_control/clipboard/clipboard_channel.hpp"',
             'from remote_control/clipboard, which remote_control/files may not include'),
            ("src/remote_control/handshake/handshake_message.hpp", '"remote_control/identity/device_identity.hpp"',
             'from remote_control/identity, which remote_control/handshake may not include'),
            # a library outside its wrapper
            ("src/database/app_config.cpp", "<X11/Xlib.h>", "of X11 outside its wrapper"),
            ("src/remote_control/video/codec.cpp", "<gst/gst.h>", "of GStreamer outside its wrapper"),
            ("src/app/run_app.cpp", "<gtk/gtk.h>", "of GTK/WebKit outside its wrapper"),
            ("src/services/remote_session.cpp", "<sqlite3.h>", "of sqlite3 outside its wrapper"),
            ("src/remote_control/transport/transport_config.cpp", "<libavcodec/avcodec.h>", "of libav* outside its wrapper"),
            # tests mirror their folder; fixtures stay in tests
            ("tests/support/json_test.cpp", '"app/setup.hpp"', 'from app, which tests/support may not include'),
            ("tests/database/app_config_test.cpp", "<gtk/gtk.h>", "of GTK/WebKit outside its wrapper"),
            ("src/support/json.hpp", '"testing/temp_dir.hpp"', "a test fixture"),
            ("tests/testing/temp_dir.hpp", '"bin/velmar/main.cpp"', "of the program bin/velmar"),
            # a test folder's own header serves that folder only, fixtures included
            ("tests/support/json_test.cpp", '"bin/pellock/fault_program.hpp"', "a header of tests/bin/pellock"),
            ("tests/testing/temp_dir.hpp", '"bin/pellock/fault_program.hpp"', "a header of tests/bin/pellock"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            root = copy_tree(tmp)
            for file, include, why in cases:
                with self.subTest(file=file, include=include):
                    target = root / file
                    original = target.read_text(encoding="utf-8")
                    lines = original.splitlines()
                    lines.insert(3, f"#include {include}")
                    target.write_text("\n".join(lines) + "\n", encoding="utf-8")
                    try:
                        r = run(root)
                    finally:
                        target.write_text(original, encoding="utf-8")
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertEqual(len(r.stdout.splitlines()), 1, r.stdout)
                    self.assertIn(f"{file}:4: includes {include}", r.stdout)
                    self.assertIn(why, r.stdout)

    def test_a_folder_without_a_row_is_named_and_unknown_headers_pass(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for rel, text in {
                "src/support/a.hpp": "#pragma once\n",
                "src/app/l.cpp": '#include "support/a.hpp"\n#include <vector>\n#include <boost/asio.hpp>\n',
                "src/nowhere/n.cpp": '#include "support/a.hpp"\n',
                "src/support/b.cpp": '#include "support/a.hpp"\n#include "missing/header.hpp"\n',
            }.items():
                (root / rel).parent.mkdir(parents=True, exist_ok=True)
                (root / rel).write_text(text, encoding="utf-8")
            r = run(root)
            self.assertEqual(r.returncode, 1)
            # The rest are the grants this small tree does not use.
            named_files = [line for line in r.stdout.splitlines() if line.startswith("src/")]
            self.assertEqual(named_files, ["src/nowhere/n.cpp: its folder has no row in scripts/check-includes.py"])

    def test_a_grant_that_no_file_uses_is_named(self):
        # (a file, the includes taken out of its folder's files, what the check says)
        cases = [
            ("src/bin/velmar/main.cpp", '#include "app/', "bin/velmar: its row names app, which no file of bin/velmar includes"),
            ("src/database/sqlite.cpp", "#include <sqlite3.h>",
             "database: sqlite3 may appear there, and no file under it includes it"),
            ("tests/app/quit_test.cpp", ("#include <glib.h>", "#include <gio/gio.h>"),
             "tests/app: TEST_LIBRARIES names GLib, which no file of tests/app includes"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            root = copy_tree(tmp)
            for file, include, why in cases:
                with self.subTest(file=file):
                    others = [p for p in (root / file).parent.iterdir() if p.suffix in (".cpp", ".hpp")]
                    originals = {p: p.read_text(encoding="utf-8") for p in others}
                    for p, text in originals.items():
                        p.write_text("".join(line for line in text.splitlines(keepends=True)
                                             if not line.startswith(include)), encoding="utf-8")
                    try:
                        r = run(root)
                    finally:
                        for p, text in originals.items():
                            p.write_text(text, encoding="utf-8")
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertEqual(r.stdout.splitlines(), [why])

    def test_rows_that_reach_back_or_name_no_row_are_refused(self):
        spec = importlib.util.spec_from_file_location("check_includes", SCRIPT)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        self.assertEqual(module.check_table(), [])
        module.ALLOWED["support"] = ["platform"]
        module.ALLOWED["platform"] = ["support", "nowhere"]
        problems = module.check_table()
        self.assertIn("platform: may include nowhere, which has no row", problems)
        self.assertTrue(any(p.startswith("the rows make a cycle: ") for p in problems), problems)


if __name__ == "__main__":
    unittest.main(verbosity=2)
