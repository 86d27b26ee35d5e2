#!/usr/bin/env python3
"""The module include check: every include of another module's header goes through a
direct link.

Reads the record of the configured tree (kelmor_targets.json, written by cmake/Kelmor.cmake)
and, per target, its own sources and the headers of its own module they reach. Each
`#include "..."` of a project header is mapped to the module that owns it (the nearest folder
with a CMakeLists.txt). An include of another module's header is accepted only when the
target links, directly, a target whose public include folder holds that header: a header
that compiles only through a library passed on by another is refused. Also refused: a test
part (KELMOR_KIND testing) linked by anything but a test target or a program of tests/,
fuzz/ or bench/, and a public header that includes a header its own module does not make
public (what links the library would not find it).

  scripts/check-includes.py build/ci/kelmor_targets.json [--only T ...] [--exclude T ...]

Exit code 1 and one line per refused include; 0 when there is none.
"""
import argparse
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_EXT = (".c", ".cc", ".cpp", ".cxx", ".h", ".hpp", ".inc")
TEST_SIDE = ("tests/", "fuzz/", "bench/")


def includes_of(path, cache={}):
    if path not in cache:
        found = []
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        found.append((number, m.group(1)))
        except OSError:
            pass
        cache[path] = found
    return cache[path]


class Tree:
    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.module_cache = {}

    def rel(self, path):
        return os.path.relpath(os.path.realpath(path), self.root)

    def module_of(self, rel_path):
        """The nearest folder at or above rel_path's folder that holds a CMakeLists.txt."""
        d = os.path.dirname(rel_path)
        if d in self.module_cache:
            return self.module_cache[d]
        probe = d
        while True:
            if os.path.isfile(os.path.join(self.root, probe, "CMakeLists.txt")):
                break
            if not probe:
                break
            probe = os.path.dirname(probe)
        self.module_cache[d] = probe
        return probe

    def resolve(self, including, name):
        """The repository path of an include, or None for one that is not a project file."""
        beside = os.path.join(os.path.dirname(including), name)
        if os.path.isfile(os.path.join(self.root, beside)):
            return os.path.normpath(beside)
        if os.path.isfile(os.path.join(self.root, name)):
            return os.path.normpath(name)
        return None


def staged_headers(folders):
    """Repository paths of the headers linked into the given staged include folders."""
    found = set()
    for folder in folders:
        if "/modinc/" not in folder or not os.path.isdir(folder):
            continue
        for dirpath, _, files in os.walk(folder):
            for f in files:
                found.add(os.path.normpath(os.path.relpath(os.path.join(dirpath, f), folder)))
    return found


def link_names(links, targets):
    names = []
    for link in links:
        m = re.fullmatch(r"\$<LINK_ONLY:(.+)>", link)
        if m:
            link = m.group(1)
        if link in targets:
            names.append(link)
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("targets_json")
    ap.add_argument("--source-dir", help="repository root (default: the script's parent)")
    ap.add_argument("--only", nargs="*", default=[], help="check only these targets")
    ap.add_argument("--exclude", nargs="*", default=[], help="leave these targets out")
    args = ap.parse_args()

    root = args.source_dir or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tree = Tree(root)
    with open(args.targets_json, encoding="utf-8") as f:
        targets = json.load(f)

    provides = {t: staged_headers(v["interface_includes"]) for t, v in targets.items()}
    faults = []
    checked = 0
    for name in sorted(targets):
        if args.only and name not in args.only:
            continue
        if name in args.exclude or (targets[name]["kind"] == "probe" and not args.only):
            continue
        t = targets[name]
        own_dir = tree.rel(t["dir"])
        if own_dir == ".":
            own_dir = ""
        own = tree.module_of(os.path.join(own_dir, "x"))
        direct = link_names(t["links"], targets)
        test_side = t["kind"] in ("test", "testing") or (own_dir + "/").startswith(TEST_SIDE)
        for d in direct:
            if targets[d]["kind"] == "testing" and not test_side:
                faults.append(f"{name}: links the test part {d}, which only tests may link")
        reach = set()
        for d in direct:
            reach |= provides[d]
        queue = []
        for s in t["sources"]:
            path = s if os.path.isabs(s) else os.path.join(t["dir"], s)
            if path.endswith(SOURCE_EXT) and os.path.isfile(path):
                queue.append(tree.rel(path))
        seen = set(queue)
        while queue:
            file = queue.pop()
            checked += 1
            for number, inc in includes_of(os.path.join(tree.root, file)):
                path = tree.resolve(file, inc)
                if path is None:
                    continue
                module = tree.module_of(path)
                if module == own:
                    if path not in seen:
                        seen.add(path)
                        queue.append(path)
                    continue
                if path in reach:
                    continue
                by = sorted(p for p in targets if path in provides[p])
                hint = f" (given by {', '.join(by)})" if by else " (no target makes it public)"
                faults.append(f"{name}: {file}:{number}: includes \"{inc}\" of module "
                              f"{module or '.'}, which it does not link directly{hint}")

    # What links a target sees of it: its public headers and those of the libraries it passes
    # on (its public links, and theirs).
    seen_by_users = {}

    def passed_on(name):
        if name not in seen_by_users:
            seen_by_users[name] = set()
            headers = set(provides[name])
            usage = [x for x in targets[name].get("interface_links", [])
                     if not x.startswith("$<LINK_ONLY:")]
            for d in link_names(usage, targets):
                headers |= passed_on(d)
            seen_by_users[name] = headers
        return seen_by_users[name]

    # A public header's includes must be public beside it or passed on with it: what links
    # the library would not find them.
    for name in sorted(provides):
        if args.only and name not in args.only:
            continue
        if name in args.exclude or (targets[name]["kind"] == "probe" and not args.only):
            continue
        beside = passed_on(name)
        for header in sorted(provides[name]):
            for number, inc in includes_of(os.path.join(tree.root, header)):
                path = tree.resolve(header, inc)
                if path and path not in beside:
                    faults.append(f"{name}: public header {header}:{number} includes \"{inc}\", "
                                  f"which {name} neither makes public nor passes on")

    for fault in sorted(set(faults)):
        print(f"include-check: {fault}")
    count = len(set(faults))
    print(f"include-check: {len(targets)} targets, {checked} files read, {count} refused")
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main())
