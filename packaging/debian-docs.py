#!/usr/bin/env python3
"""Writes the files of /usr/share/doc/velmar, the manual page and the AppStream description the
package installs, all from packaging/ and the page's lock file, into OUT:

  copyright                      machine-readable (Debian's copyright format 1.0): the project,
                                 then each library the page bundles into the binary (the lock
                                 file's packages that are not build tools), with the copyright
                                 lines of its LICENSE file in web/node_modules
  changelog.gz                   packaging/changelog (the name Debian gives a native package's)
  velmar.1.gz                    packaging/velmar.1 with the version and the release's month
  com.lunder.velmar.metainfo.xml packaging's description with one <release> per changelog entry

The changelog's newest entry must name VERSION (src/shell/app_manifest.hpp's). Compressed
without a name or a time, so that a rebuild gives the same bytes.

    packaging/debian-docs.py --version VERSION --out OUT
"""

import argparse
import email.utils
import gzip
import json
import pathlib
import re
import sys
from xml.sax.saxutils import escape

ROOT = pathlib.Path(__file__).resolve().parents[1]
PACKAGING = ROOT / "packaging"
APP = "com.lunder.velmar"

LICENSES = {
    "MIT": """\
Permission is hereby granted, free of charge, to any person obtaining a copy of this software
and associated documentation files (the "Software"), to deal in the Software without
restriction, including without limitation the rights to use, copy, modify, merge, publish,
distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the
Software is furnished to do so, subject to the following conditions:
.
The above copyright notice and this permission notice shall be included in all copies or
substantial portions of the Software.
.
THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING
BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM,
DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.""",
    "ISC": """\
Permission to use, copy, modify, and/or distribute this software for any purpose with or without
fee is hereby granted, provided that the above copyright notice and this permission notice
appear in all copies.
.
THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES WITH REGARD TO THIS
SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE
AUTHOR BE LIABLE FOR ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES
WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN ACTION OF CONTRACT,
NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF OR IN CONNECTION WITH THE USE OR PERFORMANCE
OF THIS SOFTWARE.""",
}

# The project's own terms: none published yet.
PROJECT_LICENSE = """\
The Corvane project has not published a license yet."""


class Failure(Exception):
    pass


def changelog_entries(text):
    """[(version, distribution, date, [item, ...]), ...], newest first."""
    entries = []
    head = re.compile(r"^velmar \(([^)]+)\) ([^;]+); urgency=\w+$")
    trailer = re.compile(r"^ -- .+ <[^>]+>  (.+)$")
    current = None
    for line in text.splitlines():
        if m := head.match(line):
            current = {"version": m.group(1), "dist": m.group(2), "items": []}
        elif current is not None and (m := trailer.match(line)):
            current["date"] = email.utils.parsedate_to_datetime(m.group(1))
            entries.append(current)
            current = None
        elif current is not None and line.startswith("  * "):
            current["items"].append(line[4:].strip())
        elif current is not None and line.startswith("    ") and current["items"]:
            current["items"][-1] += " " + line.strip()
        elif line.strip() and current is None:
            raise Failure(f"changelog: a line outside an entry: {line!r}")
    if current is not None or not entries:
        raise Failure("changelog: an entry without its closing line, or no entry")
    return entries


def gz(data):
    return gzip.compress(data, compresslevel=9, mtime=0)


def metainfo(entries):
    text = (PACKAGING / f"{APP}.metainfo.xml").read_text(encoding="utf-8")
    releases = ["  <releases>"]
    for e in entries:
        releases.append(f'    <release version="{escape(e["version"])}" date="{e["date"]:%Y-%m-%d}">')
        releases.append("      <description>")
        releases.append("        <ul>")
        releases += [f"          <li>{escape(item)}</li>" for item in e["items"]]
        releases.append("        </ul>")
        releases.append("      </description>")
        releases.append("    </release>")
    releases.append("  </releases>")
    if "<releases>" in text or "</component>" not in text:
        raise Failure(f"{APP}.metainfo.xml: releases come from the changelog, and it needs its </component>")
    return text.replace("</component>", "\n".join(releases) + "\n</component>")


def bundled_libraries():
    """(name, version, license, [copyright line, ...]) of each package the page ships."""
    lock = json.loads((ROOT / "web" / "package-lock.json").read_text(encoding="utf-8"))
    found = []
    for path, entry in sorted(lock.get("packages", {}).items()):
        if not path or entry.get("dev") or entry.get("devOptional"):
            continue
        name = path.rsplit("node_modules/", 1)[-1]
        license_name = entry.get("license")
        if license_name not in LICENSES:
            raise Failure(f"{name}@{entry.get('version')}: license {license_name!r} has no text here yet")
        holders = []
        folder = ROOT / "web" / path
        licenses = [f for f in folder.iterdir() if f.name.lower().startswith(("licence", "license"))] if folder.is_dir() else []
        for f in sorted(licenses):
            for line in f.read_text(encoding="utf-8", errors="replace").splitlines():
                m = re.match(r"^\s*copyright\s*(?:\(c\)|©)?\s*(.+)$", line, re.IGNORECASE)
                if m and re.search(r"\d{4}|[A-Za-z]{3}", m.group(1)) and "notice" not in line.lower():
                    holders.append(m.group(1).strip())
        found.append((name, entry.get("version", "?"), license_name, holders or [f"the authors of {name}"]))
    return found


def copyright_file():
    out = [
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
        "Upstream-Name: Corvane",
        "Upstream-Contact: Corvane <velmar@lunder.invalid>",
        "",
        "Files: *",
        "Copyright: 2026 Corvane",
        "License: Corvane",
        "",
    ]
    used = set()
    for name, version, license_name, holders in bundled_libraries():
        used.add(license_name)
        out.append(f"Files: web/node_modules/{name}/*")
        out.append("Copyright: " + "\n           ".join(dict.fromkeys(holders)))
        out.append(f"License: {license_name}")
        out.append(f"Comment: {name} {version}, bundled into the page that velmar embeds")
        out.append("")
    for license_name, text in [("Corvane", PROJECT_LICENSE)] + [(n, LICENSES[n]) for n in sorted(used)]:
        out.append(f"License: {license_name}")
        out += [" " + line for line in text.splitlines()]
        out.append("")
    return "\n".join(out).rstrip("\n") + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    try:
        changelog = (PACKAGING / "changelog").read_text(encoding="utf-8")
        entries = changelog_entries(changelog)
        if entries[0]["version"] != args.version:
            raise Failure(f"changelog: the newest entry is {entries[0]['version']}, velmar is {args.version}")
        man = (PACKAGING / "velmar.1").read_text(encoding="utf-8")
        man = man.replace("@VERSION@", args.version).replace("@DATE@", f"{entries[0]['date']:%B %Y}")
        files = {
            "copyright": copyright_file().encode(),
            "changelog.gz": gz(changelog.encode()),
            "velmar.1.gz": gz(man.encode()),
            f"{APP}.metainfo.xml": metainfo(entries).encode(),
        }
    except (Failure, OSError, ValueError) as e:
        print(f"debian-docs: {e}", file=sys.stderr)
        return 1
    for name, data in files.items():
        path = out / name
        if not path.exists() or path.read_bytes() != data:
            path.write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
