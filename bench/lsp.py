#!/usr/bin/env python3
"""The language server on a 10,000-line program: how long its diagnostics take once the
debounce delay has passed (the delay set to 0, so the time measured is the analysis),
how long a completion, a hover and a document-symbol request take on it, and the server's
peak memory (VmHWM). Targets: diagnostics within 50 ms, the server under 50 MB.

usage: bench/lsp.py [VANTOREL_BINARY] [RUNS]
"""
import json
import os
import re
import select
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def program(lines):
    """A realistic program of about `lines` lines: systems of functions, capsules."""
    out = []
    k = 0
    while len(out) < lines:
        out += [f"capsule Shape{k} {{", "  width, height", "  area() {",
                "    return self.width * self.height", "  }", "}",
                f"system Block{k} {{", '  permit fs.read("data/")', f"  compute{k}(a, b) {{",
                "    total = a + b", "    orbit total < 100 {", "      total = total + 1", "    }",
                '    if total == 100 { transmit("héllo") }', "    return total", "  }", "}"]
        k += 1
    out += ["system Main {", "  launch() {", "    transmit(compute0(1, 2))", "  }", "}"]
    return "\n".join(out) + "\n"


class Server:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "lsp"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.buffer = b""
        self.next_id = 0

    def send(self, message):
        body = json.dumps(message).encode()
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()

    def read(self):
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0:
                n = int(re.search(rb"Content-Length: (\d+)", self.buffer[:end]).group(1))
                if len(self.buffer) >= end + 4 + n:
                    body = self.buffer[end + 4:end + 4 + n]
                    self.buffer = self.buffer[end + 4 + n:]
                    return json.loads(body)
            select.select([self.proc.stdout], [], [], 10)
            chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
            if not chunk:
                sys.exit("server ended")
            self.buffer += chunk

    def request(self, method, params):
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        while True:
            m = self.read()
            if m.get("id") == self.next_id:
                return m

    def wait_diagnostics(self):
        while True:
            m = self.read()
            if m.get("method") == "textDocument/publishDiagnostics":
                return m["params"]


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "release",
                                                                 "vantorel")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    text = program(10_000)
    s = Server(binary)
    s.request("initialize", {"capabilities": {}, "initializationOptions": {"diagnosticsDelayMs": 0}})
    uri = "file:///tmp/bench_lsp.vrl"
    diag, requests = [], {"documentSymbol": [], "completion": [], "hover": []}
    last_line = text.count("\n") - 3
    for version in range(1, runs + 1):
        body = text if version % 2 else text.replace("transmit(compute0(1, 2))", "transmit(compute0(1, 2)")
        t0 = time.perf_counter()
        if version == 1:
            s.send({"jsonrpc": "2.0", "method": "textDocument/didOpen", "params": {"textDocument": {
                "uri": uri, "languageId": "vantorel", "version": 1, "text": body}}})
        else:
            s.send({"jsonrpc": "2.0", "method": "textDocument/didChange", "params": {
                "textDocument": {"uri": uri, "version": version}, "contentChanges": [{"text": body}]}})
        d = s.wait_diagnostics()
        diag.append((time.perf_counter() - t0) * 1000)
        assert len(d["diagnostics"]) == (0 if version % 2 else 1), d
        for name, params in (("documentSymbol", {}),
                             ("completion", {"position": {"line": last_line, "character": 13}}),
                             ("hover", {"position": {"line": last_line, "character": 14}})):
            t0 = time.perf_counter()
            s.request("textDocument/" + name, dict(params, textDocument={"uri": uri}))
            requests[name].append((time.perf_counter() - t0) * 1000)
    with open(f"/proc/{s.proc.pid}/status") as f:
        hwm = re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)
    s.request("shutdown", None)
    s.send({"jsonrpc": "2.0", "method": "exit"})
    s.proc.wait()
    print(f"program: {text.count(chr(10))} lines, {len(text.encode())} bytes; {runs} runs")
    print(f"diagnostics after the delay: median {statistics.median(diag):.1f} ms, "
          f"max {max(diag):.1f} ms (target 50 ms)")
    for name, times in requests.items():
        print(f"{name}: median {statistics.median(times):.1f} ms, max {max(times):.1f} ms")
    print(f"server peak memory: {int(hwm) / 1024:.1f} MB (target 50 MB)")


if __name__ == "__main__":
    main()
