#!/usr/bin/env python3
"""Sizes of the "Are We Fast Yet?" ports: each program (Vantorel, Lua and Python twin)
holds its standard inner-iteration count on one line marked `awfy-size quick=N`; this
rewrites that line to the quick count N, for CI and for `BENCH_SIZE=quick bench/run.sh`.

usage: awfy_size.py OUT_DIR FILE...   (writes each FILE into OUT_DIR at its quick size;
                                        files without the mark are copied unchanged)
"""
import os
import re
import sys

# `name = 1500   // awfy-size quick=20` (or `--`, `#` comments): the number after the
# equals sign is the size, the one after quick= its replacement.
MARK = re.compile(r"^(?P<head>[^\n]*?=\s*)(?P<size>\d+)(?P<tail>\s*(?://|--|#)\s*"
                  r"awfy-size quick=(?P<quick>\d+)[^\n]*)$", re.M)


def quick_source(text):
    """The text at its quick size and that size; None when the text has no mark.
    A program may mark more than one count (Havlak also shortens a loop that does not
    change its result); then the size is the one of its inner_iterations line."""
    marks = list(MARK.finditer(text))
    if not marks:
        if "awfy-size" in text:
            raise ValueError("an awfy-size mark that is not of the form `x = N ... quick=M`")
        return None
    if text.count("awfy-size") != len(marks):
        raise ValueError("an awfy-size mark that is not of the form `x = N ... quick=M`")
    sized = [m for m in marks if len(marks) == 1 or "inner_iterations" in m.group("head")]
    if len(sized) != 1:
        raise ValueError("several awfy-size marks, but not one on inner_iterations")
    for match in reversed(marks):
        text = text[:match.start("size")] + match.group("quick") + text[match.end("size"):]
    return text, int(sized[0].group("quick"))


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    for path in argv[2:]:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
        try:
            result = quick_source(text)
        except ValueError as e:
            sys.exit(f"{path}: {e}")
        target = os.path.join(out, os.path.basename(path))
        with open(target, "w", encoding="utf-8", newline="") as f:
            f.write(text if result is None else result[0])


if __name__ == "__main__":
    main(sys.argv)
