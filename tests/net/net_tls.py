#!/usr/bin/env python3
"""The HTTP client against real https servers, and where it may connect.

A test certificate authority is made with `openssl` in a temporary directory; Python `ssl`
servers on loopback present certificates it signed (good, for another host, expired) or a
self-signed one. The program is given the authority the way an operator would: through
SSL_CERT_FILE, which OpenSSL's default trust store setting honours (a program itself can
neither add authorities nor turn verification off). Loopback is refused unless
VANTOREL_NET_ALLOW opens it; names that the hosts file maps to loopback are refused by
the address they lead to; a name that does not resolve fails quickly.

usage: net_tls.py VANTOREL
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import warnings

HOST = "127.1.2.3"  # loopback, outside what the URL rules refuse by its spelling
RUN_TIMEOUT = 60
RESOLVE_BOUND_SECONDS = 10
failures = []


def check(name, got, expected):
    if got == expected:
        print(f"ok   {name}")
    else:
        failures.append(name)
        print(f"FAIL {name}\n  got      {got!r}\n  expected {expected!r}")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


CA_CONFIG = """[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
"""


def make_certificates(d):
    """The authority, and the servers' certificates: name -> (cert, key)."""
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write(CA_CONFIG)
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("1000\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Vantorel Test Authority",
            "-addext", "basicConstraints=critical,CA:true",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    certs = {}

    def signed(name, san, dates):
        openssl("req", "-new", *ec, "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san, cwd=d)
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
                "-notext", "-in", name + ".csr", "-out", name + ".pem", *dates, cwd=d)
        certs[name] = (os.path.join(d, name + ".pem"), os.path.join(d, name + ".key"))

    both = f"DNS:localhost,IP:{HOST}"
    signed("good", both, ["-days", "2"])
    signed("elsewhere", "DNS:elsewhere.example", ["-days", "2"])
    signed("expired", both, ["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"])
    openssl("req", "-x509", *ec, "-keyout", "self.key", "-out", "self.pem", "-days", "2",
            "-subj", "/CN=localhost", "-addext", "subjectAltName=" + both, cwd=d)
    certs["self"] = (os.path.join(d, "self.pem"), os.path.join(d, "self.key"))
    return os.path.join(d, "ca.pem"), certs


class TlsServer:
    """An https server on (host, free port): records each request and the name the
    client asked for (SNI), answers with 'reply' (and the request body after it)."""

    def __init__(self, cert, host=HOST, reply=b"hello over tls", context=None):
        self.ctx = context or ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.cert = cert
        self.ctx.load_cert_chain(*cert)
        self.server_names = []
        self.ctx.sni_callback = lambda sock, name, ctx: self.server_names.append(name)
        self.reply = reply
        self.requests = []
        self.resumed = []  # per request: whether the client resumed an earlier session
        self.connections = 0
        self.sock = socket.socket()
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
                raw, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.connections += 1
            raw.settimeout(10)
            try:
                with self.ctx.wrap_socket(raw, server_side=True) as conn:
                    data = b""
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    head, _, body = data.partition(b"\r\n\r\n")
                    for line in head.split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            while len(body) < int(line.split(b":")[1]):
                                body += conn.recv(65536)
                    self.requests.append(head + b"\r\n\r\n" + body)
                    self.resumed.append(conn.session_reused)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + self.reply +
                                 body)
            except (ssl.SSLError, OSError):
                pass  # the client refused the certificate

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()


def run_program(exe, call, env, policy=None):
    source = ('system Net {\n  permit net.transmit("")\n}\nexplore {\n  transmit(' + call +
              ')\n} divert (e) {\n  transmit("error:")\n  transmit(e)\n}\n')
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "case.vrl")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        args = [exe, "launch", path]
        if policy is not None:
            policy_path = os.path.join(tmp, "policy.toml")
            with open(policy_path, "w") as f:
                f.write(policy)
            args = [exe, "launch", "--policy", policy_path, path]
        proc = subprocess.run(args, capture_output=True, timeout=RUN_TIMEOUT,
                              stdin=subprocess.DEVNULL, env=env)
    out = proc.stdout.decode("utf-8", errors="replace")
    return out.split("\n", 1)[1] if "\n" in out else out  # after "[v] Source Loaded"


# The name localhost is refused by a URL rule before any address is looked at; these
# cases take that rule out, so that the name reaches resolution and verification.
NAMES_POLICY = '[url]\nexclude = ["ssrf_localhost"]\n'


def loopback_names():
    """Names other than localhost that the hosts file maps to loopback addresses."""
    names = []
    try:
        with open("/etc/hosts") as f:
            for line in f:
                fields = line.split("#", 1)[0].split()
                if len(fields) > 1 and (fields[0].startswith("127.") or fields[0] == "::1"):
                    names += [n for n in fields[1:] if "localhost" not in n and "." not in n]
    except OSError:
        pass
    return names[:3]


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        ca, certs = make_certificates(d)
        base = {k: v for k, v in os.environ.items()
                if k not in ("VANTOREL_NET_ALLOW", "SSL_CERT_FILE", "SSL_CERT_DIR")}
        trusting = dict(base, SSL_CERT_FILE=ca, VANTOREL_NET_ALLOW="127.0.0.0/8")
        servers = {name: TlsServer(cert) for name, cert in certs.items()}
        named = {name: TlsServer(cert, host="127.0.0.1") for name, cert in certs.items()}
        try:
            run_cases(exe, base, trusting, servers, named)
        finally:
            for s in list(servers.values()) + list(named.values()):
                s.stop()
    print(f"{len(failures)} failures")
    return 1 if failures else 0


def run_cases(exe, base, trusting, servers, named):
    good = servers["good"]
    url = f"https://{HOST}:{good.port}"

    # Verified exchanges: by address (the certificate names 127.1.2.3) and by name.
    check("fetch by address, verified", run_program(exe, f'net.fetch("{url}/hi")', trusting),
          "hello over tls\n")
    check("fetch: exact request", good.requests[-1:],
          [f"GET /hi HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n"
           "User-Agent: Vantorel/0.7\r\n\r\n".encode()])
    body = "name=\u00e9t\u00e9"
    check("post over https", run_program(exe, f'net.post("{url}/form", "{body}")', trusting),
          f"hello over tls{body}\n")
    check("post: exact request", good.requests[-1:],
          [f"POST /form HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\nContent-Length: "
           f"{len(body.encode())}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           f"User-Agent: Vantorel/0.7\r\n\r\n{body}".encode()])
    check("no SNI for an address", good.server_names, [None, None])
    by_name = named["good"]
    check("fetch by name, verified",
          run_program(exe, f'net.fetch("https://localhost:{by_name.port}/")', trusting,
                      NAMES_POLICY), "hello over tls\n")
    check("the name is sent (SNI)", by_name.server_names, ["localhost"])
    # A program's second connection to a server resumes the first one's session; another
    # process starts afresh.
    check("two fetches in one run",
          run_program(exe, f'net.fetch("{url}/1").length() + net.fetch("{url}/2").length()',
                      trusting), "28\n")
    check("the second resumes the first's session", good.resumed[-3:], [False, False, True])

    # Refused certificates, each with its reason; a program cannot turn this off.
    handshake = "error:\nnet: TLS handshake with localhost:{} failed: certificate verify failed: "
    for name, reason in [("elsewhere", "hostname mismatch"),
                         ("expired", "certificate has expired"),
                         ("self", "self-signed certificate")]:
        port = named[name].port
        check("refused certificate: " + name,
              run_program(exe, f'net.fetch("https://localhost:{port}/")', trusting, NAMES_POLICY),
              handshake.format(port) + reason + "\n")
    check("refused: the authority is not in the system's store",
          run_program(exe, f'net.fetch("{url}/")', dict(base, VANTOREL_NET_ALLOW=HOST)),
          f"error:\nnet: TLS handshake with {HOST}:{good.port} failed: certificate verify "
          "failed: unable to get local issuer certificate\n")
    check("refused certificate by address: another host's",
          run_program(exe, f'net.fetch("https://{HOST}:{servers["elsewhere"].port}/")', trusting),
          f"error:\nnet: TLS handshake with {HOST}:{servers['elsewhere'].port} failed: "
          "certificate verify failed: IP address mismatch\n")
    old = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    warnings.simplefilter("ignore", DeprecationWarning)  # the old versions are the point
    try:
        old.minimum_version = ssl.TLSVersion.TLSv1
        old.maximum_version = ssl.TLSVersion.TLSv1_1
        old_server = TlsServer(good.cert, context=old)
    except (ValueError, ssl.SSLError, AttributeError):
        old_server = None
    if old_server is not None:
        try:
            out = run_program(exe, f'net.fetch("https://{HOST}:{old_server.port}/")', trusting)
            check("refused: a server that offers only TLS 1.1",
                  out.startswith(f"error:\nnet: TLS handshake with {HOST}:{old_server.port} "
                                 "failed: "), True)
        finally:
            old_server.stop()

    # Where the client may connect: loopback only when opened, judged by address.
    before = good.connections
    check("loopback refused by default", run_program(exe, f'net.fetch("{url}/")', base),
          f"error:\nRASP BLOCKED [Ssrf]: URL '{url}/' resolves to {HOST} (loopback)\n")
    check("a name resolving to loopback is refused",
          run_program(exe, f'net.fetch("https://localhost:{by_name.port}/")', base, NAMES_POLICY),
          f"error:\nRASP BLOCKED [Ssrf]: URL 'https://localhost:{by_name.port}/' resolves to "
          "127.0.0.1 (loopback)\n")
    for name in loopback_names():
        out = run_program(exe, f'net.fetch("https://{name}:{by_name.port}/")', base)
        check(f"hosts file name {name} is refused",
              out.startswith(f"error:\nRASP BLOCKED [Ssrf]: URL 'https://{name}:{by_name.port}/'"
                             " resolves to "), True)
    check("refused: nothing reached the servers", good.connections - before, 0)

    start = time.monotonic()
    out = run_program(exe, 'net.fetch("https://nothing.invalid/")', base)
    took = time.monotonic() - start
    check("a name that does not resolve", out.startswith(
        "error:\nnet: cannot resolve 'nothing.invalid': "), True)
    check("... within the resolution bound", took < RESOLVE_BOUND_SECONDS + 2, True)


if __name__ == "__main__":
    sys.exit(main())
