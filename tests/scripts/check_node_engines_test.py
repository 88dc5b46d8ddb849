#!/usr/bin/env python3
"""scripts/check-node-engines.py: npm's range rules on the versions that matter (agreeing with
node-semver), the real lock file accepts Debian 12's Node.js, and a planted package that refuses
it is named with its version and range."""

import importlib.util
import json
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-node-engines.py"
spec = importlib.util.spec_from_file_location("check_node_engines", SCRIPT)
engines = importlib.util.module_from_spec(spec)
spec.loader.exec_module(engines)


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True)


class NodeEngines(unittest.TestCase):
    def test_ranges_as_npm_reads_them(self):
        # (range, accepts 18.20.4, accepts 20.1.0): node-semver's answers
        cases = [
            ("^20.19.0 || >=22.12.0", False, False),
            ("^18.0.0 || ^20.0.0 || >=22.0.0", True, True),
            ("^20.19.0 || ^22.13.0 || >=23.5.0", False, False),
            (">= 20", False, True),
            (">=18", True, True),
            (">= 18.20.4", True, True),
            (">=8.x", True, True),
            ("^14.18.0 || >=16.0.0", True, True),
            ("^10 || ^12 || >=14", True, True),
            ("^10 || ^12 || ^13.7 || ^14 || >=15.0.1", True, True),
            ("18", True, False),
            ("18.x.x", True, False),
            ("18.20", True, False),
            ("~18.20.1", True, False),
            ("^18.21", False, False),
            (">18", False, True),
            (">18.19", True, True),
            ("<18.20.5", True, False),
            ("<=18", True, False),
            ("<18.20.4-rc.1", False, False),
            (">=18.0.0-0", True, True),
            ("16 - 18", True, False),
            ("17 - 18.1", False, False),
            ("=18.20.4", True, False),
            ("v18.20.4", True, False),
            ("~> 18.20", True, False),
            ("1.x || >=18.20.4 <19", True, False),
            ("*", True, True),
        ]
        for wanted, on_18, on_20 in cases:
            with self.subTest(wanted):
                self.assertEqual(engines.satisfies("18.20.4", wanted), on_18)
                self.assertEqual(engines.satisfies("20.1.0", wanted), on_20)
        with self.assertRaises(engines.RangeError):
            engines.satisfies("18.20.4", ">=eighteen")

    def test_the_lock_file_accepts_debian_node(self):
        r = run()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_refusing_package_is_named(self):
        lock = json.loads((ROOT / "web" / "package-lock.json").read_text(encoding="utf-8"))
        lock["packages"]["node_modules/vite"]["engines"] = {"node": "^20.19.0 || >=22.12.0"}
        lock["packages"]["node_modules/@scope/old"] = {"version": "1.0.0", "optional": True, "engines": ["node >= 19"]}
        lock["packages"]["node_modules/a/node_modules/odd"] = {"version": "2.0.0", "engines": {"node": ">=eighteen"}}
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp) / "package-lock.json"
            path.write_text(json.dumps(lock), encoding="utf-8")
            r = run("--lock", str(path))
        self.assertEqual(r.returncode, 1, r.stdout)
        version = lock["packages"]["node_modules/vite"]["version"]
        self.assertIn(f"vite@{version} refuses Node.js 18.20.4: engines.node ^20.19.0 || >=22.12.0", r.stdout)
        self.assertIn("@scope/old@1.0.0 refuses Node.js 18.20.4: engines.node >= 19", r.stdout)
        self.assertIn("odd@2.0.0 refuses Node.js 18.20.4: engines.node >=eighteen (unreadable", r.stdout)
        self.assertIn("3 package(s)", r.stdout)


if __name__ == "__main__":
    unittest.main()
