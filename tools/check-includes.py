#!/usr/bin/env python3
"""Checks every #include "..." of the C++ sources against the table of docs/ARCHITECTURE.md.

  tools/check-includes.py            the sources of the checkout (tracked and new files)
  tools/check-includes.py FILE...    only these files

A folder may include its own headers and those of every folder reachable through its row.
Prints "file:line: ..." for each include that goes against the table, and for each file
no row covers, and exits 1 if there is any; a cycle in the table or a row naming an
unknown folder is an error too.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = "docs/ARCHITECTURE.md"
TEST_EXTRA = "tests/support"
INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]+)"')
IS_TEST = re.compile(r"(_test\.cpp|test_support[^/]*)$")


def read_table():
    """The rows ({folder: [deps]}), the generated headers ({header: folder})."""
    text = open(os.path.join(ROOT, TABLE), encoding="utf-8").read()
    m = re.search(r"^```dependencies\n(.*?)^```", text, re.S | re.M)
    if not m:
        sys.exit(f"{TABLE}: no ```dependencies block")
    rows, generated, last = {}, {}, None
    start = text[: m.start(1)].count("\n") + 1
    for n, line in enumerate(m.group(1).splitlines(), start):
        body = line.split("#", 1)[0].rstrip()
        if not body.strip():
            last = None
            continue
        if body[0].isspace():
            if last is None:
                sys.exit(f"{TABLE}:{n}: continuation without a row")
            rows[last] += body.split()
        elif "=" in body:
            header, folder = (s.strip() for s in body.split("=", 1))
            generated[header] = folder
            last = None
        elif ":" in body:
            key, deps = body.split(":", 1)
            key = key.strip()
            if key in rows:
                sys.exit(f"{TABLE}:{n}: {key} has two rows")
            rows[key] = [d for d in deps.split() if d != "-"]
            last = key
        else:
            sys.exit(f"{TABLE}:{n}: cannot read {line!r}")
    for key, deps in rows.items():
        for d in deps:
            if d != "*" and d not in rows:
                sys.exit(f"{TABLE}: {key} builds on {d}, which has no row")
    for header, folder in generated.items():
        if folder not in rows:
            sys.exit(f"{TABLE}: {header} belongs to {folder}, which has no row")
    return rows, generated


def closures(rows):
    """Every folder reachable from each row; exits on a cycle."""
    done, reach = set(), {}

    def visit(key, path):
        if key in path:
            cycle = path[path.index(key) :] + [key]
            sys.exit(f"{TABLE}: the rows form a cycle: {' -> '.join(cycle)}")
        if key in done:
            return reach[key]
        out = set()
        for d in rows[key]:
            out.add(d)
            if d != "*":
                out |= visit(d, path + [key])
        reach[key], _ = out, done.add(key)
        return out

    for key in rows:
        visit(key, [])
    return reach


def owner(path, rows):
    """The row covering `path`: the longest key that is the path or a folder above it."""
    best = None
    for key in rows:
        if (path == key or path.startswith(key + "/")) and (best is None or len(key) > len(best)):
            best = key
    return best


def target_of(include, source, rows, generated):
    """The repository path an include names (None when it names none), and its folder."""
    here = os.path.normpath(os.path.join(os.path.dirname(source), include))
    candidates = [here, os.path.normpath(include), os.path.normpath("platform/" + include)]
    for c in candidates:
        if not c.startswith("..") and os.path.isfile(os.path.join(ROOT, c)):
            return c, owner(c, rows)
    if include in generated:
        return include, generated[include]
    return None, None


def sources():
    out = subprocess.run(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard", "*.h", "*.cpp"],
        cwd=ROOT, check=True, capture_output=True, text=True).stdout.split()
    return [f for f in out if os.path.isfile(os.path.join(ROOT, f))]


def main(argv):
    rows, generated = read_table()
    reach = closures(rows)
    files = [os.path.relpath(os.path.abspath(f), ROOT) for f in argv] if argv else sources()
    errors = 0
    for f in files:
        unit = owner(f, rows)
        if unit is None:
            print(f"{f}:1: no row of {TABLE} covers this file")
            errors += 1
            continue
        allowed = reach[unit] | {unit}
        if IS_TEST.search(f):
            allowed |= reach.get(TEST_EXTRA, set()) | {TEST_EXTRA}
        with open(os.path.join(ROOT, f), encoding="utf-8", errors="replace") as lines:
            for n, line in enumerate(lines, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                path, folder = target_of(m.group(1), f, rows, generated)
                if path is None:
                    print(f'{f}:{n}: #include "{m.group(1)}" names no file of the tree nor a generated header')
                    errors += 1
                elif folder is None:
                    print(f'{f}:{n}: #include "{m.group(1)}": no row of {TABLE} covers {path}')
                    errors += 1
                elif "*" not in allowed and folder not in allowed:
                    print(f'{f}:{n}: #include "{m.group(1)}": {unit} may not include {folder} ({TABLE})')
                    errors += 1
    if errors:
        print(f"includes: {errors} against {TABLE}")
        return 1
    print(f"includes: {len(files)} files follow {TABLE}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
