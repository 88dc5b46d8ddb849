#!/usr/bin/env python3
"""Holds the page's lock file to the oldest Node.js the project builds with: Debian 12's. Reads
every package of web/package-lock.json, optional ones included (npm installs them on some
machine), and prints each whose `engines.node` refuses that version (name, version, range);
exits 1 when there is one, or when a range cannot be read. npm only warns about such a package
and installs it, and the build then fails far from the cause.

    scripts/check-node-engines.py [--lock FILE] [--node VERSION]   (default: 18.20.4)

The ranges are npm's (node-semver): `||` between sets, a space between comparators, `a - b`,
`^`, `~`, `x`/`*` and partial versions, operators with a space after them.
"""

import argparse
import json
import pathlib
import re
import sys

# Debian 12's nodejs.
OLDEST_NODE = "18.20.4"

ROOT = pathlib.Path(__file__).resolve().parents[1]

_PARTIAL = re.compile(r"^v?(?:(\d+|[xX*])(?:\.(\d+|[xX*])(?:\.(\d+|[xX*])(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?)?)?)?$")
_COMPARATOR = re.compile(r"^(<=|>=|<|>|=|\^|~>?)?(.*)$")


class RangeError(ValueError):
    pass


def _partial(text):
    """(major, minor, patch, prerelease), each None where the text leaves it open (x, *, missing)."""
    m = _PARTIAL.match(text)
    if not m:
        raise RangeError(f"not a version: {text!r}")
    nums = [None if g is None or g in "xX*" else int(g) for g in m.group(1, 2, 3)]
    # 1.x.3 is 1.x: a part after an open one is open too.
    for i in range(1, 3):
        if nums[i - 1] is None:
            nums[i] = None
    return nums[0], nums[1], nums[2], m.group(4)


def _key(version):
    """Order of full versions: a prerelease sorts below its release."""
    major, minor, patch, pre = version
    pre_key = (1,) if pre is None else (0,) + tuple((0, int(p), "") if p.isdigit() else (1, 0, p) for p in pre.split("."))
    return (major, minor, patch, pre_key)


def _lowest_of(major, minor, patch):
    return (major, minor, patch, "0")  # the first prerelease: below everything of that version


def _comparators(token):
    """One comparator of a range as a list of (operator, full version) that all must hold."""
    m = _COMPARATOR.match(token)
    op, rest = m.group(1) or "", m.group(2)
    major, minor, patch, pre = _partial(rest)
    if op == "~>":
        op = "~"
    if major is None:
        return [("<", (0, 0, 0, "0"))] if op in ("<", ">") else []
    full = minor is not None and patch is not None
    lo = (major, minor or 0, patch or 0, pre)
    if op == "^":
        if major > 0 or minor is None:
            hi = _lowest_of(major + 1, 0, 0)
        elif minor > 0 or patch is None:
            hi = _lowest_of(0, minor + 1, 0)
        else:
            hi = _lowest_of(0, 0, patch + 1)
        return [(">=", lo), ("<", hi)]
    if op == "~":
        hi = _lowest_of(major + 1, 0, 0) if minor is None else _lowest_of(major, minor + 1, 0)
        return [(">=", lo), ("<", hi)]
    if full:
        return [(op or "=", lo)]
    # A partial version: the range of the versions it names.
    upper = _lowest_of(major + 1, 0, 0) if minor is None else _lowest_of(major, minor + 1, 0)
    if op in ("", "="):
        return [(">=", lo), ("<", upper)]
    if op == ">":
        return [(">=", upper)]
    if op == ">=":
        return [(">=", lo)]
    if op == "<":
        return [("<", (lo[0], lo[1], lo[2], "0"))]
    return [("<", upper)]  # <=


def parse_range(text):
    """A range as a list of sets, each a list of (operator, full version)."""
    sets = []
    for part in text.split("||"):
        part = re.sub(r"(<=|>=|<|>|=|\^|~>?)\s+", r"\1", part.strip())
        hyphen = re.fullmatch(r"(\S+)\s+-\s+(\S+)", part)
        if hyphen:
            lo, hi = _partial(hyphen.group(1)), _partial(hyphen.group(2))
            cmps = [(">=", (lo[0] or 0, lo[1] or 0, lo[2] or 0, lo[3]))] if lo[0] is not None else []
            if hi[0] is not None:
                cmps += _comparators("<=" + hyphen.group(2))
            sets.append(cmps)
            continue
        cmps = []
        for token in part.split():
            cmps += _comparators(token)
        sets.append(cmps)
    return sets


def satisfies(version, range_text):
    major, minor, patch, pre = _partial(version)
    if None in (major, minor, patch):
        raise RangeError(f"not a full version: {version!r}")
    v = _key((major, minor, patch, pre))
    tests = {"<": lambda c: v < c, "<=": lambda c: v <= c, ">": lambda c: v > c, ">=": lambda c: v >= c, "=": lambda c: v == c}
    for cmps in parse_range(range_text):
        ok = True
        for op, bound in cmps:
            # A prerelease of the checked version matches only a comparator of the same release.
            if pre is not None and not any(b[3] is not None and b[:3] == (major, minor, patch) for _, b in cmps):
                ok = False
                break
            if not tests[op](_key(bound)):
                ok = False
                break
        if ok:
            return True
    return False


def node_range(engines):
    """The node entry of a package's engines: an object, or the old list form ("node >= 0.8")."""
    if isinstance(engines, dict):
        return engines.get("node")
    if isinstance(engines, list):
        for item in engines:
            if isinstance(item, str) and item.strip().startswith("node"):
                return item.strip()[4:].strip()
    return None


def refusals(lock, node):
    """(package, version, range) of each package of the lock file whose engines refuse node."""
    found = []
    for path, entry in sorted(lock.get("packages", {}).items()):
        if not path:
            continue  # the page itself
        wanted = node_range(entry.get("engines"))
        if wanted is None or wanted.strip() in ("", "*"):
            continue
        name = path.rsplit("node_modules/", 1)[-1]
        try:
            if not satisfies(node, wanted):
                found.append((name, entry.get("version", "?"), wanted))
        except RangeError as e:
            found.append((name, entry.get("version", "?"), f"{wanted} (unreadable: {e})"))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lock", default=str(ROOT / "web" / "package-lock.json"))
    parser.add_argument("--node", default=OLDEST_NODE)
    args = parser.parse_args()
    lock = json.loads(pathlib.Path(args.lock).read_text(encoding="utf-8"))
    found = refusals(lock, args.node)
    for name, version, wanted in found:
        print(f"{name}@{version} refuses Node.js {args.node}: engines.node {wanted}")
    if found:
        print(f"{len(found)} package(s) of {args.lock} refuse Node.js {args.node}")
        return 1
    print(f"every package of {args.lock} accepts Node.js {args.node}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
