#!/usr/bin/env python3
"""Runs every "Are We Fast Yet?" port of bench/programs at its quick size and checks
that it verified its result: exit status 0 and the one line `Name: N iterations
verified`. The Lua (5.4 and LuaJIT) and Python twins are checked too when those
interpreters are installed, and every twin must print exactly what Vantorel prints.

usage: check_awfy.py VANTOREL [NAME...]
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = os.path.join(HERE, "..", "..", "bench", "programs")
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import awfy_size  # noqa: E402

# The ported benchmarks, by their file names in bench/programs.
SUITE = ["bounce", "list", "mandelbrot", "nbody", "permute", "queens", "sieve", "storage",
         "towers", "richards", "deltablue", "json", "havlak", "cd"]
TIMEOUT = 60


def ported():
    return [n for n in SUITE if os.path.exists(os.path.join(PROGRAMS, n + ".vrl"))]


def run(command, cwd):
    try:
        done = subprocess.run(command, cwd=cwd, capture_output=True, text=True,
                              timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, f"no end within {TIMEOUT} s"
    lines = [line for line in done.stdout.splitlines() if not line.startswith("[v] ")]
    if done.returncode != 0:
        return None, f"status {done.returncode}: {done.stderr.strip()[-300:]}"
    return lines, ""


def check(vantorel, name, work):
    """Failures of one benchmark, as text lines (none when all runs verified)."""
    failures = []
    quick = None
    for ext in ("vrl", "lua", "py"):
        with open(os.path.join(PROGRAMS, f"{name}.{ext}"), encoding="utf-8", newline="") as f:
            result = awfy_size.quick_source(f.read())
        if result is None:
            failures.append(f"{name}.{ext}: no awfy-size mark")
            continue
        text, size = result
        if quick is not None and size != quick:
            failures.append(f"{name}.{ext}: quick size {size}, the .vrl has {quick}")
        quick = size if quick is None else quick
        with open(os.path.join(work, f"{name}.{ext}"), "w", encoding="utf-8", newline="") as f:
            f.write(text)
    if failures:
        return failures

    runners = [("vantorel", [vantorel, "launch", f"{name}.vrl"])]
    for tool, command in (("lua5.4", ["lua5.4", f"{name}.lua"]),
                          ("luajit", ["luajit", "-joff", f"{name}.lua"]),
                          ("python3", [sys.executable, f"{name}.py"])):
        if tool == "python3" or shutil.which(tool):
            runners.append((tool, command))
    expected = None
    for who, command in runners:
        lines, error = run(command, work)
        if lines is None:
            failures.append(f"{name} ({who}): {error}")
            continue
        if len(lines) != 1 or not lines[0].endswith(f": {quick} iterations verified"):
            failures.append(f"{name} ({who}): printed {lines!r}")
            continue
        if expected is None:
            expected = lines[0]
        elif lines[0] != expected:
            failures.append(f"{name} ({who}): printed {lines[0]!r}, vantorel {expected!r}")
    return failures


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    vantorel = os.path.abspath(argv[1])
    names = argv[2:] or ported()
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for name in names:
            failures += check(vantorel, name, work)
    for line in failures:
        print("FAIL", line)
    print(f"{len(names)} benchmarks, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
