#!/usr/bin/env python3
"""Writes the 20 MB text that the wordfreq benchmark counts: lines of lower-case ASCII
words separated by single spaces, each line ending in a newline. The words come from a
vocabulary of 4,000 made-up words drawn with a Zipf-like skew (weight 1/rank^1.1), so a
few words are very common and most are rare, as in prose; the top ten stay far apart,
so the benchmark's result does not hinge on ties. A fixed seed gives the same bytes on
every run.

usage: wordfreq_text.py OUTPUT_FILE
"""
import random
import sys

SIZE = 20 << 20
VOCABULARY = 4000
SYLLABLES = ("ka ri to ne mu sa lo vi de an or el ix um po ta re si no lu "
             "ba gor tek val zen dra qui hep sol mar").split()


def vocabulary(rng):
    words = []
    seen = set()
    while len(words) < VOCABULARY:
        word = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4)))
        if word not in seen:
            seen.add(word)
            words.append(word)
    return words


def main():
    rng = random.Random(20261213)
    words = vocabulary(rng)
    weights = [1 / (rank ** 1.1) for rank in range(1, VOCABULARY + 1)]
    total = 0.0
    cumulative = []
    for w in weights:
        total += w
        cumulative.append(total)
    out = []
    size = 0
    while True:
        count = rng.randint(8, 16)
        line = " ".join(rng.choices(words, cum_weights=cumulative, k=count)) + "\n"
        if size + len(line) > SIZE:
            break
        out.append(line)
        size += len(line)
    # The last line pads the file to exactly SIZE bytes with one filler word, which the
    # vocabulary cannot hold (syllables are at most three letters).
    if SIZE - size > 1:
        out.append("z" * (SIZE - size - 1) + "\n")
    with open(sys.argv[1], "w", encoding="ascii", newline="") as f:
        f.write("".join(out))


main()
