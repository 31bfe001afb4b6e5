#!/usr/bin/env python3
"""Holds every include of src/ to the walls between its folders.

The build refuses an include across a wall only in the files it compiles for that folder:
a header that no file of its own folder includes could still reach a folder it may not
use. This check reads every file under src/ instead. The walls are taken from
CMakeLists.txt (the USES list of each vrl_folder_library call), so they are written once.

Each include of a project header must name its folder ("vm/chunk.hpp"), that header must
exist, and its folder must be the file's own or one the file's folder may use (directly
or through the folders it uses). The folders' graph must have no circle.

Usage: check_includes.py [REPO_ROOT]
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LIBRARY = re.compile(r"vrl_folder_library\(\s*(\w+)([^)]*)\)", re.S)


def walls(cmake_text):
    """folder -> the folders it lists after USES."""
    allowed = {}
    for folder, rest in LIBRARY.findall(cmake_text):
        words = rest.split()
        uses = words[words.index("USES") + 1:] if "USES" in words else []
        allowed[folder] = {w[len("vrl_"):] for w in uses if w.startswith("vrl_")}
    return allowed


def reachable(allowed, folder):
    seen, todo = set(), [folder]
    while todo:
        for used in allowed.get(todo.pop(), ()):
            if used not in seen:
                seen.add(used)
                todo.append(used)
    return seen


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    src = root / "src"
    allowed = walls((root / "CMakeLists.txt").read_text())
    problems = []
    for folder in allowed:
        if folder in reachable(allowed, folder):
            problems.append(f"{folder}: the folders it uses come back to it (a circle)")
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        rel = path.relative_to(src)
        folder = rel.parts[0]
        if len(rel.parts) < 2 or folder not in allowed:
            problems.append(f"src/{rel}: not inside a folder library")
            continue
        may_use = reachable(allowed, folder) | {folder}
        text = path.read_text(encoding="utf-8")
        for match in INCLUDE.finditer(text):
            name = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            where = f"src/{rel}:{line}"
            target = name.split("/")[0]
            if "/" not in name or target not in allowed:
                problems.append(f'{where}: "{name}" does not name a folder of src/')
            elif not (src / name).is_file():
                problems.append(f'{where}: "{name}" does not exist')
            elif target not in may_use:
                problems.append(f'{where}: {folder}/ may not use {target}/ ("{name}")')
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"includes of {len(allowed)} folders keep to their walls")
    return 0


if __name__ == "__main__":
    sys.exit(main())
