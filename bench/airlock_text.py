#!/usr/bin/env python3
"""Writes the 1 MB text that the airlock benchmark reads: plain prose-like lines of
lower- and upper-case words, digits and punctuation, the same bytes on every run (a fixed
seed), so that every run inspects identical input.

usage: airlock_text.py OUTPUT_FILE
"""
import random
import sys

SIZE = 1 << 20
WORDS = (
    "orbit capsule launch signal beacon crew module hatch thruster vector station "
    "telemetry Mission Control apogee perigee docking airlock helmet oxygen pressure "
    "gravity comet nebula quasar lander rover payload booster fairing trajectory burn "
    "window sunrise horizon Mars Venus Jupiter ring moon crater dust ice ocean 42 7 "
    "1969 3.5 and the of to with from under over into through while before after"
).split()


def main():
    rng = random.Random(20240611)
    out = []
    size = 0
    while True:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 12)))
        line = line[0].upper() + line[1:] + rng.choice([".", ",", ";", "!", "?"]) + "\n"
        if size + len(line) > SIZE:
            break
        out.append(line)
        size += len(line)
    text = "".join(out)
    text += "x" * (SIZE - size - 1) + "\n"
    with open(sys.argv[1], "w", encoding="utf-8", newline="") as f:
        f.write(text)


main()
