#!/usr/bin/env python3
"""Writes the files of /usr/share/doc/velmar, the manual page and the AppStream description the
package installs, all from packaging/ and the page's lock file, into OUT:

  copyright                      machine-readable (Debian's copyright format 1.0): the project,
                                 then each library whose code the page's bundle holds (BUNDLE,
                                 the page build's record of its modules and style sheets: the
                                 packages they come from, and the bundler's own helpers), one
                                 stanza per name and version naming each folder it lies in, with
                                 the copyright lines of its LICENSE file in web/node_modules
  changelog.gz                   packaging/changelog (the name Debian gives a native package's)
  velmar.1.gz                    packaging/velmar.1 with the version and the release's month
  com.lunder.velmar.metainfo.xml packaging's description with one <release> per changelog entry

The changelog's newest entry must name VERSION (src/commands/system.hpp's). Compressed
without a name or a time, so that a rebuild gives the same bytes.

    packaging/debian-docs.py --version VERSION --bundle BUNDLE --out OUT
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


# The bundler's own modules (virtual, without a file) by the start of their names: the package
# whose code they are. A helper not named here stops the build until someone says whose it is.
BUNDLER_MODULES = {
    "vite/": "node_modules/vite",  # the module preload polyfill
    "commonjsHelpers.js": "node_modules/vite",  # the CommonJS interop helper Vite's bundler adds
}
PACKAGE_FOLDER = re.compile(r"^((?:.*/)?node_modules/(?:@[^/]+/)?[^/]+)/")


def bundle_folders(bundle):
    """The package folders (relative to web/) that the bundle's code comes from, sorted."""
    folders = set()
    for source in bundle.get("modules", []) + bundle.get("styles", []):
        source = source.split("?", 1)[0]
        if source.startswith("\0"):
            name = source[1:]
            if "node_modules/" not in name:
                owner = next((f for prefix, f in BUNDLER_MODULES.items() if name.startswith(prefix)), None)
                if owner is None:
                    raise Failure(f"bundle: the bundler's module {name!r} belongs to no package here yet")
                folders.add(owner)
                continue
            source = name
        if source.startswith("/") or source.startswith("../"):
            raise Failure(f"bundle: {source!r} lies outside the page's folder")
        if m := PACKAGE_FOLDER.match(source):
            folders.add(m.group(1))
    return sorted(folders)


def copyright_holders(folder, name):
    """The copyright lines of the folder's license files; a license file that goes on to the
    licenses of what the package bundles itself is read up to there."""
    holders = []
    licenses = [f for f in folder.iterdir() if f.name.lower().startswith(("licence", "license"))] if folder.is_dir() else []
    for f in sorted(licenses):
        for line in f.read_text(encoding="utf-8", errors="replace").splitlines():
            if re.match(r"^#+\s.*\bbundled\b", line, re.IGNORECASE):
                break
            m = re.match(r"^\s*copyright\s*(?:\(c\)|©)?\s*(.+)$", line, re.IGNORECASE)
            if m and re.search(r"\d{4}|[A-Za-z]{3}", m.group(1)) and "notice" not in line.lower():
                holders.append(m.group(1).strip())
    return holders or [f"the authors of {name}"]


def bundled_libraries(web, bundle):
    """(name, version, license, [folder, ...], [copyright line, ...]) of each library the bundle
    holds, one per name and version."""
    lock = json.loads((web / "package-lock.json").read_text(encoding="utf-8")).get("packages", {})
    found = {}
    for folder in bundle_folders(bundle):
        entry = lock.get(folder)
        if entry is None:
            raise Failure(f"bundle: {folder} is not in web/package-lock.json")
        name = entry.get("name") or folder.rsplit("node_modules/", 1)[-1]
        version, license_name = entry.get("version", "?"), entry.get("license")
        if license_name not in LICENSES:
            raise Failure(f"{name}@{version}: license {license_name!r} has no text here yet")
        library = found.setdefault((name, version), (license_name, [], []))
        library[1].append(folder)
        library[2].extend(copyright_holders(web / folder, name))
    return [(name, version, lic, folders, holders) for (name, version), (lic, folders, holders) in sorted(found.items())]


def copyright_file(web, bundle):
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
    for name, version, license_name, folders, holders in bundled_libraries(web, bundle):
        used.add(license_name)
        out.append("Files: " + "\n       ".join(f"web/{folder}/*" for folder in folders))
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
    parser.add_argument("--bundle", required=True, help="the page build's bundle-modules.json")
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
            "copyright": copyright_file(ROOT / "web", json.loads(pathlib.Path(args.bundle).read_text(encoding="utf-8"))).encode(),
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
