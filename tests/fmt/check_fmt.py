#!/usr/bin/env python3
"""`vantorel fmt` over every program of the repository: each is formatted in a copy, the
formatting must be idempotent (a second run changes nothing, and --check agrees), and
every program case of tests/programs must print the same when run formatted as its
expected files say (the "Source Loaded" line counts the bytes of the source, so its
count is compared against the formatted file's size). The command's own contract is
checked on small files: a file that does not parse stays untouched with status 1, and
--check lists what it would change.

usage: check_fmt.py VANTOREL [--no-run]
--no-run skips running the formatted program cases (the sanitizer builds run the
formatting checks only; the release build runs the programs).
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SOURCE_DIRS = ["examples", "tests", "bench", "docs"]
LOADED = re.compile(r"^\[v\] Source Loaded \((\d+) bytes\)$", re.M)
POSITION = re.compile(r"(\.(?:vrl|plt)):\d+(?::\d+)?")


def sources():
    for top in SOURCE_DIRS:
        for folder, _, names in os.walk(os.path.join(ROOT, top)):
            for name in names:
                if name.endswith((".vrl", ".plt")):
                    yield os.path.join(folder, name)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


def fmt_contract(vantorel, work):
    """The command's behaviour on files made for it."""
    problems = []
    broken = os.path.join(work, "broken.vrl")
    with open(broken, "w") as f:
        f.write("x = (1 +\n")
    done = run([vantorel, "fmt", broken])
    if done.returncode != 1 or open(broken).read() != "x = (1 +\n" or broken not in done.stderr:
        problems.append(f"a file that does not parse: status {done.returncode}, {done.stderr!r}")
    messy = os.path.join(work, "messy.vrl")
    tidy = os.path.join(work, "tidy.vrl")
    with open(messy, "w") as f:
        f.write("x=1 // one\ny=x+2\n")
    with open(tidy, "w") as f:
        f.write("x = 1 // one\n")
    done = run([vantorel, "fmt", "--check", messy, tidy])
    if done.returncode != 1 or done.stdout != messy + "\n":
        problems.append(f"--check: status {done.returncode}, listed {done.stdout!r}")
    done = run([vantorel, "fmt", messy, tidy])
    if done.returncode != 0 or open(messy).read() != "x = 1 // one\ny = x + 2\n":
        problems.append(f"formatting: status {done.returncode}, text {open(messy).read()!r}")
    done = run([vantorel, "fmt", "--check", messy, tidy])
    if done.returncode != 0 or done.stdout:
        problems.append(f"--check after formatting: status {done.returncode}, {done.stdout!r}")
    return problems


def format_all(vantorel, work):
    """Copies every program (the program cases with their whole directories, data files
    and modules included), formats the copies and checks idempotence. Returns the map
    from original to formatted copy, and the problems found."""
    programs = os.path.join(ROOT, "tests", "programs")
    shutil.copytree(programs, os.path.join(work, "tree", "tests", "programs"), symlinks=True)
    copies, problems = {}, []
    for path in sources():
        copy = os.path.join(work, "tree", os.path.relpath(path, ROOT))
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copyfile(path, copy)
        copies[path] = copy
    paths = list(copies.values())
    # Files that do not parse (the parser's error cases) stay untouched with status 1:
    # only the texts are judged.
    for _ in range(2):
        if _ == 1:
            first = {p: open(p, "rb").read() for p in paths}
        for i in range(0, len(paths), 200):
            run([vantorel, "fmt"] + paths[i:i + 200])
    for p in paths:
        if open(p, "rb").read() != first[p]:
            problems.append(f"not idempotent: {os.path.relpath(p, work)}")
    done = run([vantorel, "fmt", "--check"] + paths)
    if done.stdout.strip():
        problems.append(f"--check lists formatted files: {done.stdout.split()[:5]}")
    return copies, problems


def expected_of(case, suffix, default=""):
    path = case[:-4] + suffix
    return open(path).read() if os.path.exists(path) else default


def run_case(vantorel, original, copy):
    """Runs the formatted copy of a program case in the copy of its directory and
    compares with its expected files, the loaded byte count taken from the formatted
    text."""
    folder = os.path.dirname(copy)
    case_dir = os.path.realpath(folder)
    env = dict(os.environ)
    env_file = original[:-4] + ".env"
    if os.path.exists(env_file):
        for line in open(env_file).read().splitlines():
            if "=" in line:
                key, value = line.split("=", 1)
                env[key] = value.replace("{case_dir}", case_dir)
    done = subprocess.run([vantorel, "launch", os.path.basename(copy)], cwd=folder,
                          capture_output=True, timeout=120, env=env)
    size = os.path.getsize(copy)
    expected_out = LOADED.sub(f"[v] Source Loaded ({size} bytes)", expected_of(original, ".out"))
    expected_err = expected_of(original, ".err").replace("{case_dir}", case_dir)
    status = int(expected_of(original, ".status", "0").strip() or 0)
    out = done.stdout.decode(errors="replace")
    err = done.stderr.decode(errors="replace")
    # Backtraces name lines and columns, which formatting moves: positions are compared
    # as placeholders.
    err = POSITION.sub(r"\1:L", err)
    expected_err = POSITION.sub(r"\1:L", expected_err)
    if os.path.exists(original[:-4] + ".unordered"):
        out, expected_out = sorted(out.splitlines()), sorted(expected_out.splitlines())
        err, expected_err = sorted(err.splitlines()), sorted(expected_err.splitlines())
    if (done.returncode, out, err) != (status, expected_out, expected_err):
        return f"{os.path.relpath(original, ROOT)}: status {done.returncode}, " \
               f"stdout {str(out)[:300]!r}, stderr {str(err)[:300]!r}"
    return None


def main():
    vantorel = os.path.abspath(sys.argv[1])
    run_programs = "--no-run" not in sys.argv[2:]
    problems = []
    with tempfile.TemporaryDirectory() as work:
        problems += fmt_contract(vantorel, work)
        copies, found = format_all(vantorel, work)
        problems += found
        if run_programs:
            cases = [(o, c) for o, c in copies.items()
                     if o.startswith(os.path.join(ROOT, "tests", "programs") + os.sep)
                     and o.endswith(".vrl") and not os.path.exists(o[:-4] + ".args")
                     and open(o, "rb").read() != open(c, "rb").read()]
            with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
                for result in pool.map(lambda oc: run_case(vantorel, *oc), cases):
                    if result:
                        problems.append(result)
            print(f"{len(cases)} program cases changed by formatting, each run formatted")
    for p in problems:
        print("FAIL", p)
    print(f"{len(copies)} files formatted, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
