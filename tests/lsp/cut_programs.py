#!/usr/bin/env python3
"""Every Vantorel program of the repository cut short at token boundaries and given to
`vantorel lsp`: each cut is opened, changed to the next cut, and asked for symbols, hover,
definition and completion at its end and in its middle. Every answer must come within
100 ms, and the server must neither crash nor stop answering.

By default a sample: every file, a few cuts each. --full cuts every file at every token
boundary (minutes).

usage: cut_programs.py [--full] [--limit-ms N] VANTOREL_BINARY
"""
import json
import os
import re
import select
import subprocess
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LIMIT_MS = 100
SAMPLE_CUTS = 6

# Close enough to the lexer for finding where tokens end; the server lexes for real.
TOKEN = re.compile(r'//[^\n]*|\s+|"(?:[^"\\]|\\.)*"|\d+(?:\.\d+)?|[A-Za-z_]\w*|==|!=|<=|>=|=>|.',
                   re.S)


def programs():
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "*.vrl", "*.plt"], capture_output=True,
                         text=True, check=True).stdout.split()
    return sorted(os.path.join(ROOT, p) for p in out)


def token_ends(text):
    ends = []
    for m in TOKEN.finditer(text):
        if not m.group().isspace() and not m.group().startswith("//"):
            ends.append(m.end())
    return ends


def position(text):
    """The protocol position of the end of `text` (UTF-16 units in the last line)."""
    line = text.count("\n")
    last = text[text.rfind("\n") + 1:]
    return {"line": line, "character": len(last.encode("utf-16-le")) // 2}


class Server:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "lsp"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=None)
        self.buffer = b""
        self.next_id = 0
        self.slowest = (0.0, "")
        self.current = "start"
        self.slowest_analysis = (0.0, "")

    def send(self, message):
        body = json.dumps(message).encode()
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()

    def read_message(self, deadline):
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0:
                length = int(re.search(rb"Content-Length: (\d+)", self.buffer[:end]).group(1))
                if len(self.buffer) >= end + 4 + length:
                    body = self.buffer[end + 4:end + 4 + length]
                    self.buffer = self.buffer[end + 4 + length:]
                    return json.loads(body)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise SystemExit(f"the server closed its output (crashed?) during {self.current}")
            self.buffer += chunk

    def request(self, method, params, what):
        self.next_id += 1
        self.current = f"{method} on {what} at {params.get('position') if params else None}"
        start = time.monotonic()
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        # A generous wait for the answer, so a slow one is measured rather than lost.
        deadline = start + 10
        while True:
            m = self.read_message(deadline)
            if m is None:
                raise SystemExit(f"no answer to {method} for {what}")
            if m.get("id") == self.next_id:
                took = time.monotonic() - start
                if took > self.slowest[0]:
                    self.slowest = (took, f"{method} on {what}")
                if "error" in m:
                    raise SystemExit(f"{method} on {what} failed: {m['error']}")
                return took

    def wait_diagnostics(self, uri, version):
        deadline = time.monotonic() + 30
        while True:
            m = self.read_message(deadline)
            if m is None:
                raise SystemExit(f"no diagnostics for {uri} version {version}")
            p = m.get("params") or {}
            if m.get("method") == "textDocument/publishDiagnostics" and p.get("uri") == uri \
                    and p.get("version") == version:
                return

    def notify(self, method, params):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})


def main():
    args = sys.argv[1:]
    full = "--full" in args
    args = [a for a in args if a != "--full"]
    limit_s = LIMIT_MS / 1000
    if "--limit-ms" in args:
        k = args.index("--limit-ms")
        limit_s = float(args[k + 1]) / 1000
        del args[k:k + 2]
    if len(args) != 1:
        sys.exit(__doc__)
    server = Server(args[0])
    # No delay before diagnostics: every cut goes through the whole front end too.
    server.request("initialize", {"capabilities": {}, "initializationOptions": {
        "diagnosticsDelayMs": 0}}, "start")
    server.notify("initialized", {})
    slow = []
    requests = 0
    files = programs()
    for n, path in enumerate(files):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        ends = token_ends(text)
        if not ends:
            continue
        if full:
            cuts = ends
        else:
            step = max(1, len(ends) // SAMPLE_CUTS)
            # Offset by the file's number, so that the sample differs from file to file.
            cuts = ends[(n % step)::step]
        uri = "file://" + path + ".cut"
        for k, cut in enumerate(cuts):
            piece = text[:cut]
            server.notify("textDocument/didOpen", {"textDocument": {
                "uri": uri, "languageId": "vantorel", "version": 1, "text": piece}})
            changed = text[:cuts[k + 1]] if k + 1 < len(cuts) else piece + " ."
            server.notify("textDocument/didChange", {
                "textDocument": {"uri": uri, "version": 2}, "contentChanges": [{"text": changed}]})
            # The analysis of each version runs first (no delay); the requests are timed
            # once the latest version's diagnostics are out, so they measure the requests.
            analysis_start = time.monotonic()
            server.wait_diagnostics(uri, 2)
            analysis = time.monotonic() - analysis_start
            if analysis > server.slowest_analysis[0]:
                server.slowest_analysis = (analysis, f"{os.path.relpath(path, ROOT)} cut at {cut}")
            doc = {"uri": uri}
            what = f"{os.path.relpath(path, ROOT)} cut at {cut}"
            spots = [position(changed), position(changed[:len(changed) // 2])]
            timings = [server.request("textDocument/documentSymbol", {"textDocument": doc}, what)]
            for spot in spots:
                for method in ("textDocument/hover", "textDocument/definition",
                               "textDocument/completion"):
                    timings.append(server.request(method, {"textDocument": doc, "position": spot},
                                                  what))
            requests += len(timings)
            if max(timings) > limit_s:
                slow.append((max(timings), what))
            server.notify("textDocument/didClose", {"textDocument": doc})
            if server.proc.poll() is not None:
                sys.exit(f"the server died on {what}")
    server.request("shutdown", None, "end")
    server.notify("exit", None)
    status = server.proc.wait(timeout=10)
    print(f"{len(files)} files, {requests} requests, slowest {server.slowest[0] * 1000:.1f} ms "
          f"({server.slowest[1]}); slowest analysis {server.slowest_analysis[0] * 1000:.1f} ms "
          f"({server.slowest_analysis[1]})")
    for took, what in slow:
        print(f"SLOW: {took * 1000:.1f} ms: {what}")
    if status != 0:
        sys.exit(f"the server exited with {status}")
    if slow:
        print("0 passed, 1 failed")
        sys.exit(1)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
