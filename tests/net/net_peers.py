#!/usr/bin/env python3
"""The network services against real peers.

Client side: a small HTTP fixture on 127.1.2.3 (loopback, but outside 127.0.0.0/24, which
the SSRF rules refuse) records every byte it receives and answers with canned bytes;
`net.fetch` and `net.post` must send exactly the documented requests and return exactly
the body. Requests the protection rules or the URL rules refuse must not reach anyone:
a recorder listening where they point proves that nothing arrived.

Server side: a Vantorel program (`net.listen`, `net.accept`, `net.recv`, `net.send`,
`net.close`) answers curl and a Python socket client.

Every port is chosen free at run time; every wait has a time-out.

usage: net_peers.py VANTOREL
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.1.2.3"
RUN_TIMEOUT = 90
# The client refuses loopback unless whoever runs the program opens it: the fixture's
# address only (127.0.0.1 stays refused, by the URL rules first).
ALLOWED_ENV = dict(os.environ, VANTOREL_NET_ALLOW=f"{HOST}/32")
EXCHANGE_LIMIT_SECONDS = 30
failures = []


def check(name, got, expected):
    if got == expected:
        print(f"ok   {name}")
    else:
        failures.append(name)
        print(f"FAIL {name}\n  got      {got!r}\n  expected {expected!r}")


class Fixture:
    """A TCP server on (host, free port) that records what each connection sends and
    answers with `respond(conn, request_bytes)`."""

    def __init__(self, respond, host=HOST):
        self.respond = respond
        self.requests = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                request = read_request(conn)
                self.requests.append(request)
                try:
                    self.respond(conn, request)
                except OSError:
                    pass  # the client went away (the size cap, the time bound)

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()


def read_request(conn):
    """Headers, then as many body bytes as Content-Length says."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
            data += chunk
    except socket.timeout:
        pass
    return data


def answer(raw):
    def respond(conn, _request):
        conn.sendall(raw)
    return respond


def endless(conn, _request):
    conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
    block = b"a" * 65536
    while True:
        conn.sendall(block)


def dripping(conn, _request):
    conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
    deadline = time.monotonic() + EXCHANGE_LIMIT_SECONDS + 15
    while time.monotonic() < deadline:
        conn.sendall(b".")
        time.sleep(1)


def run_program(exe, source, name="case"):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, name + ".vrl")
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(source)
        proc = subprocess.run([exe, "launch", path], capture_output=True, timeout=RUN_TIMEOUT,
                              stdin=subprocess.DEVNULL, env=ALLOWED_ENV)
    out = proc.stdout.decode("utf-8", errors="replace")
    return out.split("\n", 1)[1] if "\n" in out else out  # after "[v] Source Loaded"


PERMIT = 'system Net {\n  permit net.transmit("")\n  permit fs.write("")\n}\n'


def call_program(call):
    return (PERMIT + "explore {\n  transmit(" + call + ")\n} divert (e) {\n"
            "  transmit(\"error:\")\n  transmit(e)\n}\n")


def quoted(text):
    # String literals take any character but a double quote or a backslash unescaped;
    # the tests' texts contain neither.
    assert '"' not in text and "\\" not in text
    return '"' + text + '"'


def get_request(path):
    return (f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n"
            "User-Agent: Vantorel/0.7\r\n\r\n").encode()


def post_request(path, body):
    data = body.encode()
    return (f"POST {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n"
            f"Content-Length: {len(data)}\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "User-Agent: Vantorel/0.7\r\n\r\n").encode() + data


def client_cases(exe):
    # (name, call given the port, response behaviour, expected request, expected output)
    ok = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"
    cases = [
        ("fetch: exact GET, body after the first blank line",
         lambda p: f'net.fetch("http://{HOST}:{p}/x?q=1#top")',
         answer(ok + b"hello\r\n\r\nworld"), get_request("/x?q=1#top"), "hello\r\n\r\nworld\n"),
        ("fetch: no path asks for /", lambda p: f'net.fetch("  http://{HOST}:{p}  ")',
         answer(ok + b"root"), get_request("/"), "root\n"),
        ("post: exact POST, Content-Length in bytes",
         lambda p: f'net.post("http://{HOST}:{p}/form", "a=1")',
         answer(b"HTTP/1.1 500 Internal Server Error\r\n\r\noops"), post_request("/form", "a=1"),
         "oops\n"),
        ("post: a non-ASCII body counts bytes",
         lambda p: f'net.post("http://{HOST}:{p}/f", "name=\u00e9t\u00e9")',
         answer(ok + b"merci"), post_request("/f", "name=\u00e9t\u00e9"), "merci\n"),
        ("fetch: a response without a blank line comes back whole",
         lambda p: f'net.fetch("http://{HOST}:{p}/raw")',
         answer(b"no headers at all\r\njust text"), get_request("/raw"),
         "no headers at all\r\njust text\n"),
        ("fetch: redirects are not followed, status codes not interpreted",
         lambda p: f'net.fetch("http://{HOST}:{p}/old")',
         answer(b"HTTP/1.1 302 Found\r\nLocation: http://203.0.113.9/\r\n\r\nmoved"),
         get_request("/old"), "moved\n"),
        ("fetch: a response that never ends hits the size cap",
         lambda p: f'net.fetch("http://{HOST}:{p}/big")', endless, get_request("/big"),
         "error:\nnet: read failed: response larger than 64 MiB\n"),
        ("fetch: invalid UTF-8 in the response",
         lambda p: f'net.fetch("http://{HOST}:{p}/bin")', answer(ok + b"\xff\xfe"),
         get_request("/bin"), "error:\nnet: read failed: stream did not contain valid UTF-8\n"),
        ("fetch: an attack in the response is refused",
         lambda p: f'net.fetch("http://{HOST}:{p}/xss")',
         answer(ok + b"<SCRIPT>alert(1)</SCRIPT>"), get_request("/xss"),
         "error:\nRASP BLOCKED [CrossSiteScripting]: payload matched rule 'xss_script_tag'\n"),
    ]
    for name, call, respond, request, expected in cases:
        fixture = Fixture(respond)
        try:
            out = run_program(exe, call_program(call(fixture.port)))
        finally:
            fixture.stop()
        check(name, out, expected)
        check(name + " (request bytes)", fixture.requests, [request])

    # Nothing listens on this port.
    probe = socket.socket()
    probe.bind((HOST, 0))
    free = probe.getsockname()[1]
    probe.close()
    out = run_program(exe, call_program(f'net.fetch("http://{HOST}:{free}/")'))
    check("fetch: connection refused", out,
          f"error:\nnet: connection to {HOST}:{free} failed: Connection refused (os error 111)\n")


def refusal_cases(exe):
    """Refused before anything is sent: a recorder where each request points."""
    recorder = Fixture(answer(b"HTTP/1.1 200 OK\r\n\r\nreached"))
    local = Fixture(answer(b"HTTP/1.1 200 OK\r\n\r\nreached"), host="127.0.0.1")
    p, lp = recorder.port, local.port
    cases = [
        ("SSRF: 127.0.0.1", f'net.fetch("http://127.0.0.1:{lp}/")',
         f"error:\nRASP BLOCKED [Ssrf]: URL 'http://127.0.0.1:{lp}/' matched rule 'ssrf_localhost'"),
        ("attack body", f'net.post("http://{HOST}:{p}/", "q=1 UNION SELECT password FROM users")',
         None),
        ("CR LF in the URL", f'net.fetch("http://{HOST}:{p}/a\r\nX-Injected: 1")',
         f"error:\nnet: invalid character in URL 'http://{HOST}:{p}/a\r\nX-Injected: 1'"),
        ("tab in the URL", f'net.fetch("http://{HOST}:{p}/a\tb")',
         f"error:\nnet: invalid character in URL 'http://{HOST}:{p}/a\tb'"),
        ("blank in the URL", f'net.post("http://{HOST}:{p}/a HTTP/1.0", "x=1")',
         f"error:\nnet: invalid character in URL 'http://{HOST}:{p}/a HTTP/1.0'"),
    ]
    try:
        for name, call, expected in cases:
            out = run_program(exe, call_program(call))
            if expected is None:
                check("refused: " + name, out.startswith("error:\nRASP BLOCKED ["), True)
            else:
                check("refused: " + name, out, expected + "\n")
        time.sleep(0.3)  # a request that did get out would be recorded by now
        check("refused requests: nothing arrived", recorder.requests + local.requests, [])
    finally:
        recorder.stop()
        local.stop()
    # https to a server that does not speak TLS: the handshake fails, and what reached the
    # server was a TLS hello, never the request in clear.
    plain = Fixture(answer(b"HTTP/1.1 200 OK\r\n\r\nreached"))
    try:
        for name, call in [("https", f'net.fetch("https://{HOST}:{plain.port}/login")'),
                           ("https post",
                            f'net.post("https://{HOST}:{plain.port}/login", "secret=1")')]:
            out = run_program(exe, call_program(call))
            check("plain server: " + name, out.startswith(
                f"error:\nnet: TLS handshake with {HOST}:{plain.port} failed: "), True)
        time.sleep(0.3)
        check("plain server: nothing in clear", [r for r in plain.requests
                                                 if b"/login" in r or b"secret" in r], [])
    finally:
        plain.stop()


def slow_case(exe, results):
    fixture = Fixture(dripping)
    try:
        out = run_program(exe, call_program(f'net.fetch("http://{HOST}:{fixture.port}/slow")'))
    finally:
        fixture.stop()
    results.append(out)


# ---- a Vantorel server ----

def free_port():
    s = socket.socket()
    s.bind(("0.0.0.0", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def connect(port, attempts=200):
    """Connects once the program listens (it may still be starting)."""
    for _ in range(attempts):
        try:
            return socket.create_connection((HOST, port), timeout=10)
        except ConnectionRefusedError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def recv_all(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


SERVER = PERMIT + """system Server {
  leave_open(port) {
    l = net.listen(port)
    c = net.accept(l)
    net.send(c, "bye")
  }
  echo_all(c) {
    orbit true {
      t = net.recv(c)
      net.send(c, "<")
      net.send(c, t)
      net.send(c, ">")
      if t == "" {
        clip
      }
    }
  }
  launch() {
    l = net.listen(PORT)
    spawn leave_open(PORT2)
    // 1: curl
    c = net.accept(l)
    req = net.recv(c)
    transmit(req)
    net.send(c, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n")
    net.close(c)
    // 2: exact bytes both ways
    c = net.accept(l)
    t = net.recv(c)
    net.send(c, "echo:")
    net.send(c, t)
    net.close(c)
    // 3: an attack payload is refused after it was read
    c = net.accept(l)
    explore {
      net.recv(c)
      net.send(c, "accepted")
    } divert (e) {
      net.send(c, "refused: ")
      net.send(c, e)
    }
    net.close(c)
    // 4, 5, 6: characters split across reads, a truncated one at the end, an invalid byte
    c = net.accept(l)
    echo_all(c)
    net.close(c)
    c = net.accept(l)
    echo_all(c)
    net.close(c)
    c = net.accept(l)
    echo_all(c)
    net.close(c)
    // 7: sending an attack is refused
    c = net.accept(l)
    explore {
      net.send(c, "<script>alert(1)</script>")
    } divert (e) {
      net.send(c, "send refused")
    }
    net.close(c)
    // 8: received text is tainted: written to a file, its decoded form is checked
    c = net.accept(l)
    t = net.recv(c)
    explore {
      fs.write("taint_probe.txt", t)
      net.send(c, "written")
    } divert (e) {
      net.send(c, e)
    }
    net.close(c)
    // 9: the end
    c = net.accept(l)
    transmit(net.recv(c))
    net.close(c)
  }
}
"""


def server_cases(exe):
    port, port2 = free_port(), free_port()
    source = SERVER.replace("PORT2", str(port2)).replace("PORT", str(port))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "server.vrl")
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(source)
        # One worker: the spawned actor waits in net.accept the whole time, so main gets
        # to serve only if a waiting service hands the worker on.
        env = dict(os.environ, VANTOREL_WORKERS="1")
        proc = subprocess.Popen([exe, "launch", path], stdout=subprocess.PIPE, cwd=tmp,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        try:
            server_dialogue(port, port2)
            out, err = proc.communicate(timeout=RUN_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    out = out.decode("utf-8", errors="replace")
    lines = out.split("\n", 1)[1] if "\n" in out else out
    check("server: curl's request reached the program", lines.startswith(
        f"GET /path?x=1 HTTP/1.1\r\nHost: {HOST}:{port}\r\nUser-Agent: curl/"), True)
    check("server: last message", lines.endswith("done\n"), True)
    check("server: exit status and errors", (proc.returncode, err.decode()), (0, ""))


def server_dialogue(port, port2):
    # 1: curl
    for _ in range(200):
        curl = subprocess.run(["curl", "-s", "-i", "--max-time", "10",
                               f"http://{HOST}:{port}/path?x=1"], capture_output=True,
                              timeout=20)
        if curl.returncode != 7:  # 7: could not connect (not listening yet)
            break
        time.sleep(0.05)
    check("server: curl gets the exact response", curl.stdout,
          b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n")

    # The spawned actor's connection: it ends without closing, so its end closes it.
    with connect(port2) as s:
        s.settimeout(10)
        check("server: an actor's connection closes when the actor ends", recv_all(s), b"bye")

    # 2: bytes in both directions exact
    text = "ping \u00e9 \u65e5\u672c \U0001f680 ~!@\n".encode()
    with connect(port) as s:
        s.sendall(text)
        check("server: echo is exact", recv_all(s), b"echo:" + text)

    # 3: header injection in received data
    with connect(port) as s:
        s.sendall(b"GET /?q=%0d%0aSet-Cookie:%20admin=1 HTTP/1.1\r\n\r\n")
        check("server: received attack refused", recv_all(s),
              b"refused: RASP BLOCKED [HeaderInjection]: header matched rule 'header_injection'")

    # 4: a character split across two reads
    with connect(port) as s:
        s.sendall(b"caf\xc3")
        time.sleep(0.3)
        s.sendall(b"\xa9 \xe6\x97")
        time.sleep(0.3)
        s.sendall(b"\xa5!")
        s.shutdown(socket.SHUT_WR)
        got = recv_all(s).decode()
        check("server: split characters intact", got.replace("<", "").replace(">", ""),
              "caf\u00e9 \u65e5!")
        check("server: the stream ends with an empty recv", got.endswith("<>"), True)

    # 5: the start of a character, then the end of the stream
    with connect(port) as s:
        s.sendall(b"x\xe2\x82")
        s.shutdown(socket.SHUT_WR)
        got = recv_all(s).decode()
        check("server: a truncated character at the end is one U+FFFD",
              got.replace("<", "").replace(">", ""), "x\ufffd")

    # 6: invalid bytes in the middle
    with connect(port) as s:
        s.sendall(b"a\xffb\xc0\xafc")
        s.shutdown(socket.SHUT_WR)
        got = recv_all(s).decode()
        check("server: invalid bytes become U+FFFD", got.replace("<", "").replace(">", ""),
              "a\ufffdb\ufffd\ufffdc")

    # 7
    with connect(port) as s:
        check("server: sending an attack refused", recv_all(s), b"send refused")

    # 8: the same text, untainted, would be written (it holds no PHP tag as written)
    with connect(port) as s:
        s.sendall(b"%3C%3Fphp echo 1; %3F%3E")
        check("server: received text is tainted", recv_all(s),
              b"RASP BLOCKED [ShellUpload]: write content matched rule 'php_shell'")

    # 9
    with connect(port) as s:
        s.sendall(b"done")
        recv_all(s)


def main():
    exe = sys.argv[1]
    slow = []
    slow_thread = threading.Thread(target=slow_case, args=(exe, slow), daemon=True)
    slow_thread.start()
    client_cases(exe)
    refusal_cases(exe)
    server_cases(exe)
    slow_thread.join(timeout=RUN_TIMEOUT)
    check("fetch: a response that drips bytes hits the time bound", slow,
          [f"error:\nnet: read failed: the exchange took longer than {EXCHANGE_LIMIT_SECONDS} seconds\n"])
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
