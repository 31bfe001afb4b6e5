#!/usr/bin/env python3
"""Writes the seed inputs of one libFuzzer harness into a directory.

    seed_corpus.py frontend|runtime|security|security_policy DIR

frontend and runtime: every program of tests/programs, examples/ and bench/programs, and
the chamber modules of tests/programs. security: every attack and near-miss string of the
rule samples in tests/unit/protect_oracle_test.cpp and the quoted texts of the other
protection unit tests. security_policy: the policies of docs/policies/ and
tests/programs/policy/ and the faulty ones of tests/policy/check_policy.py. The minimised
corpora kept in tests/fuzz/corpus/ grew from these.
"""
import ast
import hashlib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def programs():
    for pattern in ("tests/programs/**/*.vrl", "tests/programs/**/*.plt", "examples/*.vrl",
                    "bench/programs/*.vrl"):
        for path in sorted(ROOT.glob(pattern)):
            yield path.read_bytes()


# A C++ string literal, optionally followed by the "s" suffix; raw strings are skipped.
LITERAL = re.compile(r'(?<![A-Za-z0-9_R])"((?:[^"\\\n]|\\.)*)"')


def security_texts():
    for path in sorted(ROOT.glob("tests/unit/protect_*_test.cpp")):
        for match in LITERAL.finditer(path.read_text(encoding="utf-8")):
            try:
                text = ast.literal_eval('"' + match.group(1) + '"')
            except (ValueError, SyntaxError):
                continue
            if text:
                yield text.encode("utf-8", "surrogatepass")


def policies():
    for pattern in ("docs/policies/*.toml", "tests/programs/policy/*.toml"):
        for path in sorted(ROOT.glob(pattern)):
            yield path.read_bytes()
    sys.path.insert(0, str(ROOT / "tests" / "policy"))
    import check_policy  # noqa: E402
    for _, text, _ in check_policy.ERRORS:
        if len(text) < 4096:  # the largest one takes too long for the smoke run
            yield text


HARNESSES = {"frontend": programs, "runtime": programs, "security": security_texts,
             "security_policy": policies}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in HARNESSES:
        sys.exit(__doc__)
    out = pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    seeds = HARNESSES[sys.argv[1]]()
    count = 0
    for data in seeds:
        (out / hashlib.sha1(data).hexdigest()).write_bytes(data)
        count += 1
    print(f"{count} seeds in {out}")


if __name__ == "__main__":
    main()
