#!/usr/bin/env python3
"""Robustness sweep: generates programs (gen_programs.py) and runs each through
`vantorel launch` (best an address+undefined sanitizer build) in a scratch directory.

A finding is: death by a signal, a sanitizer report, or a run that exceeds the time
limit while the driver's thread is still in the front end or the compiler (the runner
asks gdb for the main thread's stack; a time-out inside the running program is only
counted, since a program may legitimately run long). Findings are copied with their
output into OUTDIR.

usage: run_fuzz.py VANTOREL [--seed N] [--count N] [--family F] [--jobs N]
                            [--timeout S] [--out OUTDIR]
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_programs  # noqa: E402

# UBSan's reports read "file:line:col: runtime error: ..."; the actor runtime's own
# "[Vantorel] actor N runtime error:" lines must not count.
UBSAN_REPORT = re.compile(r":\d+:\d+: runtime error:")
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                   "ERROR: UndefinedBehaviorSanitizer", "AddressSanitizer:DEADLYSIGNAL",
                   "SUMMARY: AddressSanitizer", "SUMMARY: UndefinedBehaviorSanitizer")
FRONT_END_FRAMES = ("Lexer", "Parser", "Compiler", "SemanticAnalyzer", "Chamber",
                    "run_source", "analyze", "compile")
RUNTIME_FRAMES = ("run_to_completion", "Scheduler")

ENV = dict(os.environ)
ENV["ASAN_OPTIONS"] = "exitcode=86:detect_leaks=1:hard_rss_limit_mb=3000:" \
                      "allocator_may_return_null=0:max_allocation_size_mb=4096"
ENV["UBSAN_OPTIONS"] = "print_stacktrace=1:exitcode=86"


def main_thread_stack(pid):
    try:
        out = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread 1", "-ex", "bt 40"],
                             capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return out


def classify_hang(stack):
    frames = [line for line in stack.splitlines() if line.startswith("#")]
    text = "\n".join(frames)
    if any(mark in text for mark in RUNTIME_FRAMES):
        return None  # the program itself is running
    return "hang"


def run_one(exe, seed, family, timeout, outdir):
    fam, text = gen_programs.generate(seed, family)
    scratch = tempfile.mkdtemp(prefix="vrl-fuzz-")
    try:
        path = os.path.join(scratch, "prog.vrl")
        with open(path, "w", encoding="utf-8", errors="surrogatepass") as f:
            f.write(text)
        proc = subprocess.Popen([exe, "launch", "prog.vrl"], cwd=scratch, env=ENV,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        verdict = None
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            stack = main_thread_stack(proc.pid)
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            verdict = classify_hang(stack) or "slow-runtime"
            err += ("\n--- main thread at time-out ---\n" + stack).encode()
        if verdict is None:
            errtext = err.decode("utf-8", "replace")
            if proc.returncode < 0:
                verdict = "signal %d" % -proc.returncode
            elif proc.returncode == 86 or any(m in errtext for m in SANITIZER_MARKS) \
                    or UBSAN_REPORT.search(errtext):
                verdict = "sanitizer"
            elif proc.returncode not in (0, 1):
                verdict = "status %d" % proc.returncode
        if verdict and verdict != "slow-runtime":
            name = "seed%d_%s" % (seed, fam)
            os.makedirs(outdir, exist_ok=True)
            shutil.copy(path, os.path.join(outdir, name + ".vrl"))
            with open(os.path.join(outdir, name + ".log"), "wb") as f:
                f.write(b"verdict: " + verdict.encode() + b"\n--- stdout ---\n" + out[-4000:]
                        + b"\n--- stderr ---\n" + err[-20000:])
        return seed, fam, verdict
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vantorel")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--family", choices=sorted(gen_programs.FAMILIES))
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=10.0)
    ap.add_argument("--out", default="fuzz-findings")
    args = ap.parse_args()
    exe = os.path.abspath(args.vantorel)
    counts = {}
    findings = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(run_one, exe, s, args.family, args.timeout, args.out)
                   for s in range(args.seed, args.seed + args.count)]
        for fut in concurrent.futures.as_completed(futures):
            seed, fam, verdict = fut.result()
            key = verdict or "ok"
            counts[key] = counts.get(key, 0) + 1
            if verdict and verdict != "slow-runtime":
                findings += 1
                print("FINDING seed %d (%s): %s" % (seed, fam, verdict), flush=True)
    print("summary:", ", ".join("%s=%d" % kv for kv in sorted(counts.items())))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
