#!/usr/bin/env python3
"""Shrinks a finding of the robustness sweep: removes chunks of lines, then of
characters, while the program's standard error still contains NEEDLE.

usage: reduce.py VANTOREL PROGRAM.vrl NEEDLE [--timeout S] > reduced.vrl
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_fuzz import ENV  # noqa: E402


def still_fails(exe, text, needle, timeout):
    with tempfile.TemporaryDirectory(prefix="vrl-reduce-") as scratch:
        with open(os.path.join(scratch, "prog.vrl"), "w", encoding="utf-8",
                  errors="surrogatepass") as f:
            f.write(text)
        try:
            proc = subprocess.run([exe, "launch", "prog.vrl"], cwd=scratch, env=ENV,
                                  capture_output=True, timeout=timeout,
                                  stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return needle == "TIMEOUT"
        return needle.encode() in proc.stderr + proc.stdout


def shrink(units, joiner, test):
    chunk = max(1, len(units) // 2)
    while chunk >= 1:
        i = 0
        changed = False
        while i < len(units):
            candidate = units[:i] + units[i + chunk:]
            if candidate and test(joiner.join(candidate)):
                units = candidate
                changed = True
            else:
                i += chunk
        if not changed:
            chunk //= 2
    return units


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vantorel")
    ap.add_argument("program")
    ap.add_argument("needle")
    ap.add_argument("--timeout", type=float, default=15.0)
    args = ap.parse_args()
    exe = os.path.abspath(args.vantorel)
    with open(args.program, encoding="utf-8", errors="surrogatepass") as f:
        text = f.read()

    def test(t):
        return still_fails(exe, t, args.needle, args.timeout)

    if not test(text):
        sys.exit("the program does not show the needle")
    lines = shrink(text.split("\n"), "\n", test)
    text = "\n".join(lines)
    text = "".join(shrink(list(text), "", test)) if len(text) < 3000 else text
    sys.stdout.write(text + "\n")


if __name__ == "__main__":
    main()
