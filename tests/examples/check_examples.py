#!/usr/bin/env python3
"""Runs the programs of examples/ and compares what they print with NAME.out beside this
script (standard error must stay empty and the status 0). Each runs in a fresh copy of
examples/, so programs that write files leave the checkout clean. The HTTP responder is
driven by a client that sends it its three requests and checks each reply.

usage: check_examples.py VANTOREL
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT_SECONDS = 60

# Services some examples need that are not built yet: those examples are listed, not run.
# Take a service out of this set once it works.
PENDING_SERVICES = set()

RESPONDER_PORT = 18471


# The responder's requests: (path, the reply's status line, a text its body holds).
RESPONDER_REQUESTS = [
    ("/", b"HTTP/1.1 200 OK", b"Vantorel responder: ok"),
    ("/status?verbose=1", b"HTTP/1.1 200 OK", b"requests answered before this one: 1"),
    ("/missing", b"HTTP/1.1 404 Not Found", b"no page at this path"),
]


def http_client():
    """Sends the responder its requests; returns a problem text or None."""
    deadline = time.time() + 20
    for n, (path, status, text) in enumerate(RESPONDER_REQUESTS):
        while True:
            try:
                conn = socket.create_connection(("127.0.0.1", RESPONDER_PORT), timeout=10)
                break
            except OSError:
                if time.time() > deadline:
                    return "the responder never accepted a connection"
                time.sleep(0.1)
        with conn:
            conn.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            reply = b""
            while chunk := conn.recv(4096):
                reply += chunk
        # The responder ends its header lines with a bare line feed.
        end = re.search(rb"\r?\n\r?\n", reply)
        head, body = (reply[:end.start()], reply[end.end():]) if end else (reply, b"")
        lengths = [line.split(b":", 1)[1].strip() for line in head.splitlines()
                   if line.lower().startswith(b"content-length:")]
        if not head.startswith(status) or text not in body:
            return f"request {n} ({path}): unexpected reply {reply!r}"
        if lengths != [str(len(body)).encode()]:
            return f"request {n} ({path}): Content-Length {lengths} for a body of {len(body)} bytes"
    return None


# (program, service it waits for or None, client that talks to it or None)
EXAMPLES = [
    ("hello.vrl", None, None),
    ("capsules.vrl", None, None),
    ("errors.vrl", None, None),
    ("actors.vrl", None, None),
    ("actor_pipeline.vrl", None, None),
    ("log_scanner.vrl", None, None),
    ("parallel_pi.vrl", "proc", None),
    ("http_responder.vrl", "net", http_client),
]


def run(exe, program, client):
    with tempfile.TemporaryDirectory(prefix="vantorel-examples-") as tmp:
        work = os.path.join(tmp, "examples")
        shutil.copytree(os.path.join(ROOT, "examples"), work)
        env = dict(os.environ)
        env.pop("VANTOREL_BACKTRACE", None)
        proc = subprocess.Popen([exe, "launch", program], cwd=work, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        problems = []
        if client:
            problem = client()
            if problem:
                problems.append(problem)
        try:
            out, err = proc.communicate(timeout=TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            problems.append(f"timed out after {TIMEOUT_SECONDS} s")
        with open(os.path.join(HERE, program.replace(".vrl", ".out")), encoding="utf-8") as f:
            expected = f.read()
        got = out.decode("utf-8", errors="replace")
        if got != expected:
            problems.append(f"stdout:\n--- expected\n{expected}--- got\n{got}---")
        if err:
            problems.append("stderr: " + err.decode("utf-8", errors="replace"))
        if proc.returncode != 0:
            problems.append(f"exit status {proc.returncode}")
        return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    exe = os.path.abspath(sys.argv[1])
    failed, passed, pending = 0, 0, []
    for program, service, client in EXAMPLES:
        if service in PENDING_SERVICES:
            pending.append(f"{program} ({service})")
            continue
        problems = run(exe, program, client)
        if problems:
            failed += 1
            print(f"FAIL {program}")
            for p in problems:
                print("  " + p.replace("\n", "\n  "))
        else:
            passed += 1
    if pending:
        print("pending (service not built yet, not run): " + ", ".join(pending))
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
