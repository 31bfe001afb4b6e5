#!/usr/bin/env python3
"""Long left-associative chains end to end: programs generated here (a million-term sum,
method, property and index chains of a hundred thousand links, a long formula of mixed
operators checked against Python's evaluation of the same text) must run, and real
nesting (a right-associative assignment chain, parentheses) must still be refused with
the nesting message.

usage: check_chains.py VANTOREL [SCALE]
SCALE (default 1) divides every length; the sanitizer build passes a larger one, since
AddressSanitizer makes each node's allocation several times dearer.
"""
import os
import random
import subprocess
import sys
import tempfile

NESTING = "[X] Parser failure: Nesting too deep: a program may nest at most 512 levels.\n"


def sum_case(n):
    return "x = 1" + " + 1" * (n - 1) + "\ntransmit(x)\n", f"{n}\n"


def method_case(n):
    source = (
        "capsule Counter {\n  n\n  step() {\n    self.n = self.n + 1\n    return self\n  }\n}\n"
        "c = Counter { n: 0 }\n"
        "transmit(c" + ".step()" * n + ".n)\n"
    )
    return source, f"{n}\n"


def property_case(n):
    # A capsule that refers to itself: every link reads the same object again.
    source = (
        "capsule Node {\n  next, tag\n}\n"
        "c = Node { tag: \"end\" }\nc.next = c\n"
        "transmit(c" + ".next" * n + ".tag)\n"
    )
    return source, "end\n"


def mixed_postfix_case(n):
    # Property reads, indexing and method calls of the standard library in one chain.
    source = (
        "capsule Box {\n  items\n}\n"
        "b = Box { items: [] }\nb.items.push(b)\n"
        "transmit(b" + ".items[0]" * n + ".items.length())\n"
    )
    return source, "1\n"


def evaluate(parts):
    """Left to right, * and / before + and -, in IEEE doubles: what the language does
    (Python's own eval recurses once per operator and cannot take such a formula)."""
    total, term, pending = None, float(parts[0]), None
    for op, operand in zip(parts[1::2], parts[2::2]):
        if op in "*/":
            term = term * float(operand) if op == "*" else term / float(operand)
            continue
        total = term if total is None else (total + term if pending == "+" else total - term)
        pending, term = op, float(operand)
    return term if total is None else (total + term if pending == "+" else total - term)


def formula_case(n, seed=7):
    # Terms of + and - over products and exact halvings, checked against an evaluation of
    # the same text with the same precedence, associativity and IEEE arithmetic.
    rng = random.Random(seed)
    parts = [str(rng.randint(1, 9))]
    for _ in range(n - 1):
        parts.append(rng.choice(["+", "-", "*", "/"]))
        parts.append(str(rng.choice([1, 2, 4, 8])) if parts[-1] == "/" else str(rng.randint(1, 9)))
    formula = " ".join(parts)
    value = evaluate(parts)
    text = str(int(value)) if float(value).is_integer() else repr(float(value))
    less = "true" if value < 0 else "false"
    source = f"x = {formula}\ntransmit(x)\ntransmit({formula} < 0 == true)\n"
    return source, f"{text}\n{less}\n"


def assignment_chain(n):
    return "x = " * n + "1\ntransmit(x)\n", None


def parentheses(n):
    return "x = " + "(" * n + "1" + ")" * n + "\n", None


def run(vantorel, source, workdir):
    path = os.path.join(workdir, "case.vrl")
    with open(path, "w") as f:
        f.write(source)
    done = subprocess.run([vantorel, "launch", path], capture_output=True, text=True,
                          timeout=600)
    loaded = f"[v] Source Loaded ({len(source.encode())} bytes)\n"
    return done.returncode, done.stdout.removeprefix(loaded), done.stderr


def main():
    vantorel = sys.argv[1]
    scale = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    cases = [
        ("sum", sum_case(1_000_000 // scale)),
        ("method_chain", method_case(100_000 // scale)),
        ("property_chain", property_case(100_000 // scale)),
        ("mixed_postfix_chain", mixed_postfix_case(100_000 // scale)),
        ("mixed_operators", formula_case(200_000 // scale)),
        ("assignment_chain", assignment_chain(600)),
        ("parentheses", parentheses(600)),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as workdir:
        for name, (source, expected) in cases:
            status, out, err = run(vantorel, source, workdir)
            if expected is None:
                ok = status == 1 and out == "" and err == NESTING
            else:
                ok = status == 0 and out == expected and err == ""
            if not ok:
                failures += 1
                print(f"FAIL {name}: status {status}\n  stdout {out[:300]!r}\n  stderr {err[:300]!r}"
                      f"\n  expected {expected or NESTING!r}")
            else:
                print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
