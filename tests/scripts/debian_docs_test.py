#!/usr/bin/env python3
"""packaging/debian-docs.py: the copyright file names exactly the libraries whose code the page's
bundle holds (build tools whose helpers or style sheets ship included, packages with no code in
it left out), one stanza per name and version naming every folder it lies in; a module whose
package it cannot tell stops it."""

import importlib.util
import json
import pathlib
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


docs = load("debian_docs", ROOT / "packaging" / "debian-docs.py")
# The package test's reading of the file's paragraphs that name files.
stanzas = load("copyright_covers_bundle", ROOT / "tests" / "package" / "copyright_covers_bundle.py").stanzas

# folder: (version, dev, license, copyright line)
PACKAGES = {
    "node_modules/react": ("19.0.0", False, "MIT", "Copyright (c) Meta Platforms, Inc. and affiliates."),
    "node_modules/@babel/runtime": ("7.29.19", False, "MIT", "Copyright (c) 2014-present Sebastian McKenzie"),
    "node_modules/list/node_modules/@babel/runtime": ("8.1.7", False, "MIT", "Copyright (c) 2014-present Babel"),
    "node_modules/tabs/node_modules/@babel/runtime": ("8.1.7", False, "MIT", "Copyright (c) 2014-present Babel"),
    "node_modules/list": ("1.6.0", False, "ISC", "Copyright (c) 2020 List Authors"),
    "node_modules/tabs": ("2.0.0", False, "MIT", "Copyright (c) 2021 Tab Authors"),
    "node_modules/tree-shaken": ("3.0.0", False, "MIT", "Copyright (c) 2019 Nobody Shipped"),
    "node_modules/tailwindcss": ("4.1.18", True, "MIT", "Copyright (c) Tailwind Labs, Inc."),
    "node_modules/vite": ("6.4.6", True, "MIT", "Copyright (c) 2019-present, VoidZero Inc. and Vite contributors"),
}
# The page build's record: what has code in the output, and the style sheets it pulled in.
BUNDLE = {
    "modules": [
        "\0commonjsHelpers.js",
        "\0vite/modulepreload-polyfill.js",
        "node_modules/@babel/runtime/helpers/esm/typeof.js",
        "node_modules/@babel/runtime/helpers/interopRequireDefault.js?commonjs-module",
        "node_modules/list/es/List.js",
        "node_modules/list/node_modules/@babel/runtime/helpers/esm/extends.js",
        "node_modules/react/cjs/react.production.js",
        "node_modules/tabs/node_modules/@babel/runtime/helpers/esm/extends.js",
        "src/main.tsx",
    ],
    "styles": ["node_modules/tailwindcss/index.css", "src/index.css"],
}


class CopyrightFile(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.web = pathlib.Path(self.tmp.name)
        lock = {"name": "page", "lockfileVersion": 3, "packages": {"": {"name": "page"}}}
        for folder, (version, dev, license_name, line) in PACKAGES.items():
            lock["packages"][folder] = {"version": version, "license": license_name, **({"dev": True} if dev else {})}
            (self.web / folder).mkdir(parents=True, exist_ok=True)
            # The vite way: its own terms, then those of what it bundles itself.
            extra = "\n# Licenses of bundled dependencies\nCopyright (c) Someone Vite Bundles\n" if "vite" in folder else ""
            (self.web / folder / "LICENSE").write_text(f"MIT License\n\n{line}\n\nPermission is hereby granted{extra}")
        (self.web / "package-lock.json").write_text(json.dumps(lock))

    def tearDown(self):
        self.tmp.cleanup()

    def test_each_shipped_library_has_its_stanza_by_name_and_version(self):
        found = {s["Comment"].split(",")[0]: s for s in stanzas(docs.copyright_file(self.web, BUNDLE))}
        self.assertEqual(
            sorted(found),
            ["@babel/runtime 7.29.19", "@babel/runtime 8.1.7", "list 1.6.0", "react 19.0.0", "tailwindcss 4.1.18",
             "vite 6.4.6"])
        self.assertEqual(found["@babel/runtime 7.29.19"]["Files"], "web/node_modules/@babel/runtime/*")
        self.assertEqual(found["@babel/runtime 8.1.7"]["Files"],
                         "web/node_modules/list/node_modules/@babel/runtime/* "
                         "web/node_modules/tabs/node_modules/@babel/runtime/*")
        self.assertEqual(found["@babel/runtime 8.1.7"]["Copyright"], "2014-present Babel")
        self.assertEqual(found["list 1.6.0"]["License"], "ISC")
        self.assertEqual(found["vite 6.4.6"]["Copyright"], "2019-present, VoidZero Inc. and Vite contributors")
        self.assertEqual(found["tailwindcss 4.1.18"]["Files"], "web/node_modules/tailwindcss/*")

    def test_a_module_it_cannot_place_stops_it(self):
        cases = [
            ("an unknown helper of the bundler", {"modules": ["\0some-plugin/helper.js"]}, "belongs to no package"),
            ("a package missing from the lock file", {"modules": ["node_modules/gone/index.js"]}, "not in"),
            ("a file outside the page", {"modules": ["../secret/index.js"]}, "outside the page"),
        ]
        for name, bundle, message in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(docs.Failure, message):
                    docs.copyright_file(self.web, bundle)
        lock = json.loads((self.web / "package-lock.json").read_text())
        lock["packages"]["node_modules/react"]["license"] = "GPL-3.0"
        (self.web / "package-lock.json").write_text(json.dumps(lock))
        with self.assertRaisesRegex(docs.Failure, "react@19.0.0: license 'GPL-3.0'"):
            docs.copyright_file(self.web, BUNDLE)


if __name__ == "__main__":
    unittest.main()
