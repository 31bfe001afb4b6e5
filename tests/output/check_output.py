#!/usr/bin/env python3
"""Program output on pipes, as a log reader or a supervisor sees it.

- A line written before a long sleep reaches the reader of the pipe while the program
  still runs.
- SIGTERM and SIGINT end a program that writes without pause: what it wrote is flushed,
  whole lines only, and the status is 143 or 130.
- With standard output and standard error on one pipe, a line written before a runtime
  error comes before the error's line.

Usage: check_output.py VANTOREL
"""

import os
import select
import signal
import subprocess
import sys
import tempfile
import time

SLOW = """transmit("first")
time.sleep(3)
transmit("second")
"""

ENDLESS = """i = 0
orbit true {
  transmit("line ".concat(i.text()))
  i = i + 1
}
"""

ORDER = """transmit("before the error")
x = 1 + "one"
"""

failures = 0


def check(ok, what, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + detail))
    if not ok:
        failures += 1


def write_program(tmp, name, text):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def read_line_within(stream, seconds):
    deadline = time.monotonic() + seconds
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return None
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            return None
        line += chunk
    return line.decode()


def slow_writer(exe, tmp):
    path = write_program(tmp, "slow.vrl", SLOW)
    proc = subprocess.Popen([exe, "launch", path], stdout=subprocess.PIPE)
    try:
        banner = read_line_within(proc.stdout, 5)
        first = read_line_within(proc.stdout, 1.5)
        running = proc.poll() is None
        check(banner is not None and first == "first\n" and running,
              "a line reaches the pipe while the program sleeps", f"{banner!r} {first!r}")
        rest = proc.stdout.read().decode()
        proc.wait(timeout=10)
        check(rest == "second\n" and proc.returncode == 0, "the rest arrives at the end",
              f"{rest!r} {proc.returncode}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def stopped_by(exe, tmp, sig, status):
    path = write_program(tmp, "endless.vrl", ENDLESS)
    proc = subprocess.Popen([exe, "launch", path], stdout=subprocess.PIPE)
    chunks = []
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:
        if select.select([proc.stdout], [], [], 0.05)[0]:
            chunks.append(os.read(proc.stdout.fileno(), 1 << 16))
    proc.send_signal(sig)
    try:
        rest, _ = proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        check(False, f"{sig.name} ends the program", "it went on")
        return
    out = b"".join(chunks) + rest
    lines = out.decode().split("\n")
    whole = out.endswith(b"\n") and all(
        line == f"line {k}" for k, line in enumerate(lines[1:-1]))
    check(proc.returncode == status, f"{sig.name} ends with status {status}",
          str(proc.returncode))
    check(whole and len(lines) > 100, f"{sig.name}: every line written is there, whole",
          f"{len(lines)} lines, ends with {out[-30:]!r}")


def order_on_one_pipe(exe, tmp):
    path = write_program(tmp, "order.vrl", ORDER)
    proc = subprocess.run([exe, "launch", path], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=30)
    lines = proc.stdout.decode().splitlines()
    ok = (len(lines) == 3 and lines[1] == "before the error" and
          lines[2].startswith("[Vantorel] actor 1 runtime error"))
    check(ok, "output written before an error comes before the error", repr(lines))


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        slow_writer(exe, tmp)
        stopped_by(exe, tmp, signal.SIGTERM, 143)
        stopped_by(exe, tmp, signal.SIGINT, 130)
        order_on_one_pipe(exe, tmp)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
