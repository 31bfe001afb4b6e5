#!/usr/bin/env python3
"""Named actors over a real NATS server that this script starts on a free loopback port:
two Vantorel processes ping-pong by name; the same program runs with and without a
server; a bad or unreachable configuration is a prompt error; text from another process
goes through the protection rules (a refused message is dropped, a refused request's
requester is told); and the permissions `vantorel permits --nats` prints, given to the
server, let the programs work and make the server refuse a name they never declared.

usage: nats_peers.py VANTOREL
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TIMEOUT = 60
failures = []


def check(name, ok, detail=""):
    if ok:
        print(f"ok   {name}")
    else:
        failures.append(name)
        print(f"FAIL {name}\n  {detail}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class NatsServer:
    """nats-server on loopback, with an optional configuration text."""

    def __init__(self, work, config=""):
        self.port = free_port()
        path = os.path.join(work, f"nats-{self.port}.conf")
        with open(path, "w") as f:
            f.write(f"listen: 127.0.0.1:{self.port}\n{config}")
        self.proc = subprocess.Popen(["nats-server", "-c", path], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nats-server did not start")

    @property
    def url(self):
        return f"nats://127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def wire_text(text, sequence, node=7):
    """A String message: version 1, kind 4, the sender's node and sequence number."""
    return (bytes([1, 4]) + node.to_bytes(8, "little") + sequence.to_bytes(8, "little")
            + text.encode())


class RawNats:
    """The client protocol by hand (INFO, CONNECT, PUB, SUB, MSG): a peer that sends what a
    Vantorel program would refuse to send."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.line()  # INFO
        self.sock.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\nPING\r\n')
        while self.line() != b"PONG":
            pass

    def line(self):
        while b"\r\n" not in self.buf:
            self.buf += self.sock.recv(65536)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def pub(self, subject, payload, reply=None):
        head = f"PUB {subject} {reply + ' ' if reply else ''}{len(payload)}\r\n".encode()
        self.sock.sendall(head + payload + b"\r\n")

    def sub(self, subject, sid):
        self.sock.sendall(f"SUB {subject} {sid}\r\n".encode())

    def answer(self):
        """The next message: (kind, text) of its value."""
        while True:
            line = self.line()
            if line == b"PING":
                self.sock.sendall(b"PONG\r\n")
            elif line.startswith(b"MSG "):
                size = int(line.split()[-1])
                while len(self.buf) < size + 2:
                    self.buf += self.sock.recv(65536)
                data, self.buf = self.buf[:size], self.buf[size + 2:]
                return data[1], data[18:].decode()

    def close(self):
        self.sock.close()


def env_for(url=None, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VANTOREL_CLUSTER")}
    if url is not None:
        env["VANTOREL_CLUSTER"] = url
    env.update(extra)
    return env


def start(exe, work, program, env):
    return subprocess.Popen([exe, "launch", program], cwd=work, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)


def finish(proc):
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        err += "\n(killed: did not end)"
    return proc.returncode, out, err


def run(exe, work, program, env):
    return finish(start(exe, work, program, env))


def body(out):
    """Standard output without the "Source Loaded" line."""
    return out.split("\n", 1)[1] if "\n" in out else ""


# The server side: answers every request until told to stop. Alone in its process with
# nothing else to wait for, so the deadlock rule would end it if it counted.
PONG = """system Pong {
  permit cluster.register("pong")
  launch() {
    cluster.register("pong")
    orbit true {
      m = receive
      if m == "stop" {
        transmit("pong stops")
        clip
      }
      cluster.reply(m)
    }
  }
}
"""

PING = """system Ping {
  permit cluster.send("pong")
  launch() {
    i = 0
    orbit i < 50 {
      if cluster.request("pong", i, 10) != i {
        transmit("wrong answer")
      }
      i = i + 1
    }
    transmit(cluster.request("pong", "text", 10))
    transmit(cluster.request("pong", true, 10))
    transmit(cluster.request("pong", Vacuum, 10))
    transmit(cluster.request("pong", 2.5, 10))
    cluster.send("pong", "stop")
  }
}
"""

# Both sides in one program: runs the same with a server or without one.
BOTH = """system Both {
  permit cluster.register("pong")
  permit cluster.send("")
  pong() {
    cluster.register("pong")
    send "ready" to 1
    orbit true {
      m = receive
      if m == "stop" {
        return 0
      }
      cluster.reply(m * 2)
    }
  }
  launch() {
    spawn pong()
    receive
    transmit(cluster.request("pong", 21, 10))
    explore {
      cluster.request("nobody", 1, 30)
    } divert (e) {
      transmit(e)
    }
    cluster.send("pong", "stop")
  }
}
"""

# Registers and reports what it receives; answers requests with "fine".
LISTENER = """system Listener {
  permit cluster.register("inbox")
  launch() {
    cluster.register("inbox")
    orbit true {
      m = receive
      if m == "stop" {
        clip
      }
      transmit("got ".concat(m))
      explore {
        cluster.reply("fine")
      } divert (e) {
      }
    }
  }
}
"""


# Declares "pong" only; the name it computes at run time is not covered by any permit.
STRAY = """system Stray {
  permit cluster.send("pong")
  launch() {
    name = "sec".concat("ret")
    cluster.send(name, "leak")
    transmit(cluster.request("pong", 1, 10))
    cluster.send("pong", "stop")
  }
}
"""


# Requests a steady stream while a server fails under it; counts what got through.
LOAD = """system Load {
  permit cluster.send("pong")
  launch() {
    ok = 0
    i = 0
    orbit i < 300 {
      explore {
        if cluster.request("pong", i, 2) == i {
          ok = ok + 1
        }
      } divert (e) {
      }
      time.sleep(0.01)
      i = i + 1
    }
    transmit(ok >= 250)
    cluster.send("pong", "stop")
  }
}
"""


def three_servers(work):
    """Three servers routed to each other on loopback."""
    routes = [free_port() for _ in range(3)]
    servers = []
    for i in range(3):
        others = ", ".join(f"nats-route://127.0.0.1:{p}" for j, p in enumerate(routes) if j != i)
        servers.append(NatsServer(work, f"server_name: s{i}\ncluster {{ name: vrl, "
                                        f"listen: 127.0.0.1:{routes[i]}, routes: [{others}] }}\n"))
    time.sleep(1.5)  # the routes connect
    return servers


def wait_registered():
    # A subscription reaches the server within milliseconds of cluster.register; the
    # client's first request would otherwise find no responders.
    time.sleep(0.5)


def main():
    exe = os.path.abspath(sys.argv[1])
    if shutil.which("nats-server") is None:
        print("nats-server is not installed (scripts/bootstrap.sh installs it)")
        return 1
    work = tempfile.mkdtemp(prefix="vrl-nats-")
    for name, text in [("pong.vrl", PONG), ("ping.vrl", PING), ("both.vrl", BOTH),
                       ("listener.vrl", LISTENER), ("stray.vrl", STRAY), ("load.vrl", LOAD)]:
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    servers = []
    try:
        server = NatsServer(work)
        servers.append(server)

        # Two processes, one name.
        pong = start(exe, work, "pong.vrl", env_for(server.url))
        wait_registered()
        code, out, err = run(exe, work, "ping.vrl", env_for(server.url))
        check("ping-pong by name between two processes",
              (code, body(out), err) == (0, "text\ntrue\nVacuum\n2.5\n", ""), (code, out, err))
        code, out, err = finish(pong)
        check("the registered actor waits for other processes, then stops when told",
              (code, body(out), err) == (0, "pong stops\n", ""), (code, out, err))

        # The same program, embedded and over the server.
        expected = "42\ncluster.request: no actor is registered as 'nobody'\n"
        for label, env in [("embedded", env_for()), ("over the server", env_for(server.url))]:
            started = time.time()
            code, out, err = run(exe, work, "both.vrl", env)
            check(f"one program {label}", (code, body(out), err) == (0, expected, ""),
                  (code, out, err))
            check(f"no responders is told at once ({label})", time.time() - started < 10,
                  time.time() - started)

        # Configuration errors: prompt and clear.
        closed = free_port()
        for label, url, text in [
                ("unreachable server", f"nats://127.0.0.1:{closed}", "cannot connect"),
                ("not a server address", "http://127.0.0.1:4222", "is not a server address"),
                ("a port missing", "nats://127.0.0.1", "is not of the form")]:
            started = time.time()
            code, out, err = run(exe, work, "ping.vrl", env_for(url))
            took = time.time() - started
            check(f"{label}: an error", code == 1 and text in err and "runtime error" in err,
                  (code, out, err))
            check(f"{label}: within 5 s", took < 5, took)
        code, out, err = run(exe, work, "ping.vrl",
                             env_for(server.url, VANTOREL_CLUSTER_CERT="/nonexistent.pem"))
        check("a certificate without its key", code == 1 and "VANTOREL_CLUSTER_KEY" in err,
              (code, out, err))
        code, out, err = run(exe, work, "ping.vrl",
                             env_for(server.url, VANTOREL_CLUSTER_CA="/nonexistent-ca.pem"))
        check("a missing CA file", code == 1 and "VANTOREL_CLUSTER_CA" in err, (code, out, err))

        # What another process sends, here a peer speaking the protocol by hand: checked as
        # received network text, malformed bytes dropped, gaps in a sender's numbers counted.
        listener = start(exe, work, "listener.vrl", env_for(server.url))
        wait_registered()
        peer = RawNats(server.port)
        peer.sub("peer.answers", 1)
        peer.pub("vrl.actor.inbox", wire_text("<script>alert(1)</script>", 1))
        peer.pub("vrl.actor.inbox", wire_text("<script>alert(2)</script>", 2), "peer.answers")
        kind, text = peer.answer()
        check("a refused request's requester gets the refusal",
              kind == 5 and text.startswith("RASP BLOCKED [CrossSiteScripting]"), (kind, text))
        peer.pub("vrl.actor.inbox", b"\x07" + bytes(17))
        peer.pub("vrl.actor.inbox", wire_text("harmless", 6), "peer.answers")
        check("an accepted request is answered", peer.answer() == (4, "fine"))
        peer.pub("vrl.actor.inbox", wire_text("stop", 7))
        code, out, err = finish(listener)
        check("the receiver drops refused and malformed messages, says so, and goes on",
              code == 0 and body(out) == "got harmless\n"
              and err.count("was refused: RASP BLOCKED [") == 2
              and "was dropped: unknown message version 7" in err, (code, out, err))
        check("a gap in a sender's sequence numbers is counted",
              "3 message(s) to 'inbox' lost" in err, err)
        peer.close()

        # Generated permissions on a server with users.
        blocks = {}
        for program in ("pong.vrl", "stray.vrl"):
            proc = subprocess.run([exe, "permits", program, "--nats"], cwd=work,
                                  capture_output=True, text=True)
            check(f"permits --nats of {program}", proc.returncode == 0 and "permissions" in
                  proc.stdout, proc)
            blocks[program] = "\n".join(line for line in proc.stdout.splitlines()
                                        if not line.startswith("#"))
        check("the permissions name exactly the declared subjects",
              '"vrl.actor.pong"' in blocks["stray.vrl"] and "secret" not in blocks["stray.vrl"],
              blocks["stray.vrl"])
        users = ("authorization: { users: [\n"
                 f"  {{ user: server, password: s3, {blocks['pong.vrl']} }}\n"
                 f"  {{ user: client, password: c3, {blocks['stray.vrl']} }}\n"
                 "] }\n")
        guarded = NatsServer(work, users)
        servers.append(guarded)
        pong = start(exe, work, "pong.vrl", env_for(
            guarded.url, VANTOREL_CLUSTER_USER="server", VANTOREL_CLUSTER_PASSWORD="s3"))
        wait_registered()
        code, out, err = run(exe, work, "stray.vrl", env_for(
            guarded.url, VANTOREL_CLUSTER_USER="client", VANTOREL_CLUSTER_PASSWORD="c3"))
        check("the generated permissions let the program work",
              code == 0 and body(out) == "1\n", (code, out, err))
        check("and the server refuses the undeclared name",
              "Permissions Violation for Publish to \"vrl.actor.secret\"" in err, err)
        code, out, err = finish(pong)
        check("the server side under its own permissions", code == 0 and err == "",
              (code, out, err))
        code, out, err = run(exe, work, "stray.vrl", env_for(
            guarded.url, VANTOREL_CLUSTER_USER="client", VANTOREL_CLUSTER_PASSWORD="wrong"))
        check("wrong credentials are an error",
              code == 1 and "cannot connect" in err and "uthorization" in err, (code, out, err))

        # A cluster of three: the server the requester is connected to is killed mid-traffic;
        # the client reconnects to another, the traffic goes on, nothing hangs.
        trio = three_servers(work)
        servers.extend(trio)
        pong = start(exe, work, "pong.vrl", env_for(trio[0].url))
        wait_registered()
        load = start(exe, work, "load.vrl", env_for(trio[1].url))
        time.sleep(1.0)
        trio[1].stop()
        code, out, err = finish(load)
        check("a server killed mid-traffic: the requester reconnects and goes on",
              code == 0 and body(out) == "true\n" and "reconnected to" in err, (code, out, err))
        code, out, err = finish(pong)
        check("and the answering side, on another server, ends when told",
              code == 0 and body(out) == "pong stops\n", (code, out, err))
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
