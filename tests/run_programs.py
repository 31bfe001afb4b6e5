#!/usr/bin/env python3
"""End-to-end runner: runs every program case under a directory against the built
executable and compares standard output, standard error and exit status.

A case is NAME.vrl (run as `vantorel launch NAME.vrl`) or NAME.args (the command-line
arguments, shell-quoted, used instead), beside:
  NAME.out     expected standard output (missing: empty)
  NAME.err     expected standard error (missing: empty)
  NAME.status  expected exit status (missing: 0)
  NAME.unordered  if present, lines are compared as sorted lists (for output of
               several actors, whose lines may interleave in any order)
  NAME.env     environment settings for the run, one KEY=VALUE per line
In expected texts, {case_dir} stands for the canonical path of the case's directory
(messages that name a module by its canonical path differ between checkouts).
Each case runs with its own directory as the working directory.

usage: run_programs.py VANTOREL [DIR] [FILTER]
"""
import concurrent.futures
import os
import shlex
import subprocess
import sys

TIMEOUT_SECONDS = 120


def read(path, default=""):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return default


def sorted_lines(text):
    return "".join(sorted(text.splitlines(keepends=True)))


def find_cases(root, needle):
    cases = set()
    for dirpath, _, files in os.walk(root):
        for name in files:
            stem, ext = os.path.splitext(name)
            if ext in (".vrl", ".args"):
                full = os.path.join(dirpath, stem)
                if needle in full:
                    cases.add(full)
    return sorted(cases)


def run_case(exe, case):
    directory, stem = os.path.split(case)
    if os.path.exists(case + ".args"):
        args = shlex.split(read(case + ".args"))
    else:
        args = ["launch", stem + ".vrl"]
    case_dir = os.path.realpath(directory)
    expected_out = read(case + ".out").replace("{case_dir}", case_dir)
    expected_err = read(case + ".err").replace("{case_dir}", case_dir)
    expected_status = int(read(case + ".status", "0").strip() or "0")
    env = dict(os.environ)
    env.pop("VANTOREL_BACKTRACE", None)  # a case without .env shows the plain output
    env.pop("VANTOREL_NET_ALLOW", None)  # nor does the caller's allow-list open addresses
    for line in read(case + ".env").splitlines():
        if "=" in line:
            name, value = line.split("=", 1)
            env[name.strip()] = value
    return case, run_and_compare([exe] + args, directory, env, TIMEOUT_SECONDS,
                                 case + ".unordered", expected_out, expected_err, expected_status)


def run_and_compare(command, directory, env, timeout, unordered_marker, expected_out,
                    expected_err, expected_status):
    """Runs `command` in `directory`; the differences from what was expected, as texts.
    Lines are compared as sorted lists when the file `unordered_marker` exists."""
    try:
        proc = subprocess.run(command, cwd=directory, capture_output=True, env=env,
                              timeout=timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return [f"timed out after {timeout} s"]
    out = proc.stdout.decode("utf-8", errors="replace")
    err = proc.stderr.decode("utf-8", errors="replace")
    if os.path.exists(unordered_marker):
        out, expected_out = sorted_lines(out), sorted_lines(expected_out)
        err, expected_err = sorted_lines(err), sorted_lines(expected_err)
    problems = []
    if proc.returncode != expected_status:
        problems.append(f"exit status {proc.returncode}, expected {expected_status}")
    if out != expected_out:
        problems.append(f"stdout:\n--- expected\n{expected_out}--- got\n{out}---")
    if err != expected_err:
        problems.append(f"stderr:\n--- expected\n{expected_err}--- got\n{err}---")
    return problems


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    exe = os.path.abspath(sys.argv[1])
    root = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "programs")
    needle = sys.argv[3] if len(sys.argv) > 3 else ""
    cases = find_cases(root, needle)
    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for case, problems in pool.map(lambda c: run_case(exe, c), cases):
            if problems:
                failed += 1
                print(f"FAIL {os.path.relpath(case, root)}")
                for p in problems:
                    print("  " + p.replace("\n", "\n  "))
            else:
                passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
