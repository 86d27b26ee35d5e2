#!/usr/bin/env python3
"""The picture of the floors in ARCHITECTURE.md, drawn from cmake/floors.json.

  scripts/floors.py            rewrites the picture in ARCHITECTURE.md
  scripts/floors.py --check    exit code 1 when ARCHITECTURE.md's picture is not the table's,
                               or when the table itself is off (an inner floor outside its
                               folder's floor, a module folder of a folder with inner floors
                               that has none)
"""
import argparse
import json
import os
import sys
import textwrap

BEGIN = "<!-- The picture is written by scripts/floors.py from cmake/floors.json. -->"
END = "<!-- End of the picture. -->"
WIDTH = 96


def key(floor):
    return tuple(int(x) for x in floor.split("."))


def module_folders(root, house):
    """The folders of `house` that hold a CMakeLists.txt (modules), as repository paths."""
    found = []
    for dirpath, dirs, files in os.walk(os.path.join(root, house)):
        dirs[:] = sorted(d for d in dirs if d not in ("build", "node_modules"))
        if "CMakeLists.txt" in files:
            found.append(os.path.relpath(dirpath, root))
    return found


def faults_of(table, root):
    faults = []
    houses = {h["folder"]: h for h in table["houses"]}
    for module, floor in table["modules"].items():
        house = houses.get(module.split("/", 1)[0])
        if house is None:
            faults.append(f"{module}: its folder has no floor")
        elif key(floor)[0] != key(house["floor"])[0] or len(key(floor)) < 2:
            faults.append(f"{module}: {floor} is no inner floor of {house['folder']}/'s "
                          f"floor {house['floor']}")
        if not os.path.isfile(os.path.join(root, module, "CMakeLists.txt")):
            faults.append(f"{module}: no module there (no CMakeLists.txt)")
    for name in houses:
        named = [m for m in table["modules"] if m == name or m.startswith(name + "/")]
        if named and name != ".":
            for module in module_folders(root, name):
                if module not in table["modules"]:
                    faults.append(f"{module}: a module of {name}/ without its inner floor")
    return faults


def picture(table):
    lines = ["floor  folder      what it holds; its inner floors from the top down"]
    houses = sorted(table["houses"], key=lambda h: -key(h["floor"])[0])
    for house in houses:
        if house["folder"] == ".":
            continue
        what = house["what"]
        if house.get("uses"):
            what += "; it uses only " + ", ".join(f"{u}/" for u in house["uses"])
        head = f"{house['floor']:>4}   {house['folder'] + '/':<11} "
        body = textwrap.wrap(what, WIDTH - len(head))
        lines.append(head + body[0])
        lines += [" " * len(head) + rest for rest in body[1:]]
        inner = {}
        prefix = house["folder"] + "/"
        for module, floor in table["modules"].items():
            if module == house["folder"]:
                inner.setdefault(floor, []).append("./")
            elif module.startswith(prefix):
                inner.setdefault(floor, []).append(module[len(prefix):] + "/")
        for floor in sorted(inner, key=key, reverse=True):
            head = f"{'':7}{floor:<8}"
            body = textwrap.wrap("  ".join(sorted(inner[floor])), WIDTH - len(head))
            lines.append(head + body[0])
            lines += [" " * len(head) + rest for rest in body[1:]]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--source-dir", help="repository root (default: the script's parent)")
    args = ap.parse_args()
    root = args.source_dir or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "cmake", "floors.json"), encoding="utf-8") as f:
        table = json.load(f)
    path = os.path.join(root, "ARCHITECTURE.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if BEGIN not in text or END not in text:
        print(f"floors: {path} has no picture between its two marks")
        return 1
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    wanted = f"{head}{BEGIN}\n```\n{picture(table)}\n```\n{END}{tail}"
    faults = faults_of(table, root)
    for fault in faults:
        print(f"floors: cmake/floors.json: {fault}")
    if args.check:
        if wanted != text:
            print("floors: ARCHITECTURE.md's picture is not the one of cmake/floors.json "
                  "(scripts/floors.py writes it)")
            return 1
        print(f"floors: the picture holds, {len(faults)} faults of the table")
        return 1 if faults else 0
    if wanted != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(wanted)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
