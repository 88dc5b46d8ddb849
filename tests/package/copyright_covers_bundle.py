#!/usr/bin/env python3
"""Checks that a package's copyright file names every library whose code its page's bundle
holds: each package folder of the page build's record of its modules and style sheets (Vite's
own helpers are Vite's), by that folder and the version its package.json names, and each
library whose banner ("/*! tailwindcss v4.1.18 | ...") the built files carry. Prints what is
missing and exits 1, or prints the count.

    copyright_covers_bundle.py COPYRIGHT BUILD_WEB WEB
      (BUILD_WEB: the build tree's web/, with bundle-modules.json and dist/; WEB: the page's
      source folder, with node_modules)
"""

import json
import pathlib
import re
import sys


def stanzas(text):
    out = []
    for paragraph in text.split("\n\n"):
        fields, key = {}, None
        for line in paragraph.splitlines():
            if line.startswith(" ") and key:
                fields[key] += " " + line.strip()
            else:
                key, _, value = line.partition(": ")
                fields[key] = value
        if fields.get("Files", "*") != "*":
            out.append(fields)
    return out


def main():
    copyright, build, web = (pathlib.Path(a) for a in sys.argv[1:4])
    found = stanzas(copyright.read_text(encoding="utf-8"))

    def named(name, version):
        return [s for s in found if s.get("Comment", "").startswith(f"{name} {version},")]

    bundle = json.loads((build / "bundle-modules.json").read_text(encoding="utf-8"))
    folders = set()
    for source in bundle["modules"] + bundle["styles"]:
        source = source.split("?")[0]
        if source.startswith("\0vite/") or source == "\0commonjsHelpers.js":
            folders.add("node_modules/vite")
        elif m := re.match(r"^((?:.*/)?node_modules/(?:@[^/]+/)?[^/]+)/", source):
            folders.add(m.group(1))
    if not folders:
        print("the bundle's record names no package")
        return 1
    missing = []
    for folder in sorted(folders):
        package = json.loads((web / folder / "package.json").read_text(encoding="utf-8"))
        if not any(f"web/{folder}/*" in s["Files"].split() for s in named(package["name"], package["version"])):
            missing.append(f"{package['name']} {package['version']} ({folder})")
    for f in sorted(p for p in (build / "dist").rglob("*") if p.suffix in (".js", ".css")):
        for name, version in re.findall(r"/\*!\s*(@?[\w./-]+) v(\d+\.\d+\.\d+)", f.read_text(errors="replace")):
            if not named(name, version):
                missing.append(f"{name} {version} (the banner in {f.name})")
    if missing:
        print("not in the copyright file: " + ", ".join(dict.fromkeys(missing)))
        return 1
    print(f"{len(folders)} package folders in {len(found)} stanzas")
    return 0


if __name__ == "__main__":
    sys.exit(main())
