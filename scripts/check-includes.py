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

The floors (cmake/floors.json; each target's floor in the record): a target may include and
link only modules of floors below its own, outside its own module. Refused: an include or a
link (private or public) of a module on the target's floor or above it, one of a folder
that its folder may not use ("uses": outside/ uses only abi/ and tools/), and every circle
of modules. Floor a.b.c is inner floor c of inner floor b of floor a; two floors compare at
the first number where they differ, and at that number folders of one floor but of
different top folders (platform/ and process/, castplug/ and qor/) are not below each other.
A floor that holds another (3.3 and 3.3.1) is the same floor. A test program stands above
every floor: it may link any library its test needs, only "uses" holds for it.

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


def parse_floor(text):
    return tuple(int(x) for x in text.split("."))


def top_folder(module):
    return module.split("/", 1)[0] if module else "."


def is_below(used, user):
    """Whether the module `used` (floor, module) stands below `user` (floor, module)."""
    (fb, mb), (fa, ma) = used, user
    if fb[0] != fa[0]:
        return fb[0] < fa[0]
    if top_folder(mb) != top_folder(ma):
        return False
    for x, y in zip(fb[1:], fa[1:]):
        if x != y:
            return x < y
    return False


def may_use(uses, user, module):
    """Whether a module of the top folder of `user`, which uses only `uses`, may use `module`."""
    return (not uses or top_folder(module) in uses or top_folder(module) in (".", top_folder(user)))


def circles(edges):
    """The circles of the graph {module: {module, ...}}: one path a -> ... -> a for every
    strongly connected group of two or more modules (Tarjan)."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        work = [(v, iter(sorted(edges.get(v, ()))))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    group.append(w)
                    if w == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    paths = []
    for group in groups:
        members, start = set(group), group[0]
        came = {start: None}
        queue = [start]
        end = None
        while queue and end is None:
            v = queue.pop(0)
            for w in sorted(edges.get(v, ())):
                if w == start:
                    end = v
                    break
                if w in members and w not in came:
                    came[w] = v
                    queue.append(w)
        path = [start]
        while end is not None and end != start:
            path.insert(1, end)
            end = came[end]
        paths.append(" -> ".join(path + [start]))
    return paths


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

    def module_dir(t):
        d = tree.rel(targets[t]["dir"])
        return tree.module_of(os.path.join("" if d == "." else d, "x"))

    def floor_module(t):
        """The module a target counts as for its floor: its own, or the one a probe stands
        in for."""
        f = targets[t].get("floor_of", "")
        return "" if f == "." else f if targets[t]["kind"] == "probe" else module_dir(t)

    # Each module's floor, from its targets (all targets of a module share it).
    module_floor = {}
    for t, v in targets.items():
        if v["kind"] != "probe" and v.get("floor"):
            module_floor[module_dir(t)] = parse_floor(v["floor"])
    counted = [t for t in targets
               if targets[t]["kind"] != "probe" or (args.only and t in args.only)]
    # The modules' arrows, for the circles: every target's links, and the includes read below.
    arrows = {}

    def arrow(name, module, what):
        """Records the arrow of target `name` to `module` and returns its fault, if any."""
        t = targets[name]
        mine = floor_module(name)
        if module == mine or module == module_dir(name):
            return None
        if t["kind"] != "test":
            arrows.setdefault(mine, set()).add(module)
        if not may_use(t.get("uses", []), mine, module):
            return (f"{name}: {what} of {module or '.'}: {top_folder(mine)}/ depends only on "
                    + ", ".join(f"{u}/" for u in t["uses"]))
        if t["kind"] == "test" or module not in module_floor or not t.get("floor"):
            return None
        own = parse_floor(t["floor"])
        if not is_below((module_floor[module], module), (own, mine)):
            shown = ".".join(map(str, module_floor[module]))
            return (f"{name}: {what} of {module or '.'} on floor {shown}, which is not below "
                    f"its own floor {t['floor']} ({mine or '.'})")
        return None

    for name in sorted(counted):
        for d in link_names(targets[name]["links"], targets):
            fault = arrow(name, module_dir(d), f"links {d}")
            checked_name = not args.only or name in args.only
            if fault and checked_name and name not in args.exclude:
                faults.append(fault)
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
                fault = arrow(name, module, f"{file}:{number}: includes \"{inc}\"")
                if fault:
                    faults.append(fault)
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

    for path in circles(arrows):
        faults.append(f"circle: {path}")

    for fault in sorted(set(faults)):
        print(f"include-check: {fault}")
    count = len(set(faults))
    print(f"include-check: {len(targets)} targets, {checked} files read, {count} refused")
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main())
