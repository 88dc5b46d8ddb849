#!/usr/bin/env python3
"""The default rendezvous host is a build setting: make package's tree takes it from the
environment (scripts/lib.sh, tree_options package), and the tree compiles the cache's value into
the built-in endpoints (the database layer's compile command).

Usage: rendezvous_host_setting_test.py BUILD_DIR"""

import json
import os
import pathlib
import re
import subprocess
import sys
import unittest

BUILD_DIR = None
ROOT = pathlib.Path(__file__).resolve().parents[2]


def package_configure(env_host):
    """The configure arguments of make package's tree, with VELMAR_DEFAULT_RENDEZVOUS_HOST set or not."""
    env = {k: v for k, v in os.environ.items() if k != "VELMAR_DEFAULT_RENDEZVOUS_HOST"}
    if env_host is not None:
        env["VELMAR_DEFAULT_RENDEZVOUS_HOST"] = env_host
    script = f'source "{ROOT}/scripts/lib.sh"; tree_options package; printf "%s\\n" "${{configure[@]}}"'
    out = subprocess.run(["bash", "-c", script], env=env, check=True, capture_output=True, text=True).stdout
    return out.splitlines()


class RendezvousHostSetting(unittest.TestCase):
    def test_the_package_tree_takes_the_host_from_the_environment(self):
        cases = [
            ("rv.example.org", ["-DVELMAR_DEFAULT_RENDEZVOUS_HOST=rv.example.org"]),
            ("rv.example.org:8443", ["-DVELMAR_DEFAULT_RENDEZVOUS_HOST=rv.example.org:8443"]),
            (None, []),  # the cache keeps its value
            ("", []),
        ]
        for host, want in cases:
            with self.subTest(host=host):
                got = [a for a in package_configure(host) if a.startswith("-DVELMAR_DEFAULT_RENDEZVOUS_HOST")]
                self.assertEqual(got, want)

    def test_the_tree_compiles_the_cached_host_into_the_defaults(self):
        cache = (BUILD_DIR / "CMakeCache.txt").read_text()
        m = re.search(r"^VELMAR_DEFAULT_RENDEZVOUS_HOST:STRING=(.*)$", cache, re.M)
        self.assertIsNotNone(m, "no VELMAR_DEFAULT_RENDEZVOUS_HOST in the cache")
        entries = json.loads((BUILD_DIR / "compile_commands.json").read_text())
        commands = [e["command"] for e in entries if e["file"].endswith("/src/database/remote_service_config.cpp")]
        self.assertEqual(len(commands), 1)
        self.assertIn(f'-DVELMAR_DEFAULT_RENDEZVOUS_HOST=\\"{m.group(1)}\\"', commands[0])


if __name__ == "__main__":
    BUILD_DIR = pathlib.Path(sys.argv.pop(1))
    unittest.main()
