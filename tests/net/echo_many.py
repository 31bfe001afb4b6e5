#!/usr/bin/env python3
"""An echo server in Vantorel holding thousands of connections at once.

The server accepts in one actor and hands each connection to an actor of its own with
`net.handoff`; every actor waits in `net.recv` on its socket, parked, not on a thread. A
Python asyncio client first opens every connection and keeps them all open, then sends a
different text on each, and checks that every byte comes back. Then the clients close,
every serving actor sees the end of its stream and ends, and so does the program.

Usage: echo_many.py VANTOREL [CONNECTIONS]
"""

import asyncio
import os
import resource
import socket
import subprocess
import sys
import tempfile

PROGRAM = """system Net {
  permit net.transmit("")
}
system Echo {
  serve() {
    c = receive
    orbit true {
      t = net.recv(c)
      if t == "" {
        net.close(c)
        clip
      }
      net.send(c, t)
    }
  }
  launch() {
    l = net.listen(PORT)
    transmit("listening")
    explore {
      net.handoff(12345, 1)
    } divert (e) {
      transmit(e)
    }
    i = 0
    orbit i < COUNT {
      c = net.accept(l)
      if i == 0 {
        // Handed to no one, the connection stays here and is served as the others.
        explore {
          net.handoff(c, 0)
        } divert (e) {
          transmit(e)
        }
      }
      spawn serve()
      net.handoff(c, i + 2)
      i = i + 1
    }
    transmit("accepted all")
  }
}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def exchange(reader, writer, text):
    writer.write(text)
    await writer.drain()
    got = b""
    while len(got) < len(text):
        chunk = await reader.read(65536)
        if not chunk:
            break
        got += chunk
    return got


async def clients(port, count):
    conns = []
    for i in range(count):
        for attempt in range(50):
            try:
                conns.append(await asyncio.open_connection("127.0.0.1", port))
                break
            except OSError:
                await asyncio.sleep(0.05)
        else:
            raise RuntimeError(f"connection {i} could not be opened")
    # Every connection is open now; each gets its own text, some larger than one read.
    texts = [(f"{i}:" + "x" * (i % 7 * 3000) + "\n").encode() for i in range(count)]
    results = await asyncio.gather(*(exchange(r, w, t) for (r, w), t in zip(conns, texts)))
    bad = [i for i, (got, want) in enumerate(zip(results, texts)) if got != want]
    for _, w in conns:
        w.close()
    await asyncio.gather(*(w.wait_closed() for _, w in conns), return_exceptions=True)
    return bad


async def short_clients(port, count):
    """Each client connects, is echoed and closes; all at once."""
    async def one(i):
        for attempt in range(100):
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port)
                break
            except OSError:
                await asyncio.sleep(0.05)
        else:
            return False
        text = f"short {i}\n".encode()
        got = await exchange(r, w, text)
        w.close()
        return got == text
    return sum(await asyncio.gather(*(one(i) for i in range(count))))


def out_of_descriptors(exe, tmp):
    """A server allowed 64 descriptors meets 300 clients at once: `net.accept` runs out of
    descriptors, waits and tries again as clients leave, and every client is served."""
    count = 300
    port = free_port()
    path = os.path.join(tmp, "few_fds.vrl")
    with open(path, "w") as f:
        f.write(PROGRAM.replace("PORT", str(port)).replace("COUNT", str(count)))

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    server = subprocess.Popen([exe, "launch", path], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, preexec_fn=few_descriptors)
    try:
        while not server.stdout.readline().startswith("listening"):
            pass
        served = asyncio.run(asyncio.wait_for(short_clients(port, count), 120))
        server.wait(timeout=60)
        err = server.stderr.read()
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    ok = served == count and server.returncode == 0 and not err
    print(("ok   " if ok else "FAIL ") +
          f"out of descriptors: {served} of {count} clients served, status "
          f"{server.returncode} {err!r}")
    return ok


def main():
    exe = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < count + 100:
        print(f"skip: the open-file limit ({hard}) is below {count} connections")
        return 0
    port = free_port()
    source = PROGRAM.replace("PORT", str(port)).replace("COUNT", str(count))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "echo.vrl")
        with open(path, "w") as f:
            f.write(source)
        server = subprocess.Popen([exe, "launch", path], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        try:
            line = server.stdout.readline()
            line = server.stdout.readline() if line.startswith("[v]") else line
            if line.strip() != "listening":
                print(f"FAIL server did not start: {line!r}")
                return 1
            bad = asyncio.run(asyncio.wait_for(clients(port, count), 240))
            # Read through the same buffered stream as the first lines.
            out = server.stdout.read()
            err = server.stderr.read()
            server.wait(timeout=60)
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
    failures = 0
    if bad:
        print(f"FAIL {len(bad)} of {count} connections did not get their bytes back "
              f"(first: {bad[:5]})")
        failures += 1
    else:
        print(f"ok   {count} connections open at once, every byte echoed")
    expected = ("net.handoff: invalid connection handle 12345\n"
                "net.handoff: no live actor with pid 0\naccepted all")
    if server.returncode != 0 or out.strip() != expected or err:
        print(f"FAIL server ended with {server.returncode}: {out!r} {err!r}")
        failures += 1
    else:
        print("ok   every serving actor ended with its connection, and the program too")
    # The sanitizers' own reports open files, which a process out of descriptors cannot:
    # that case runs in the optimised build only.
    with open(exe, "rb") as f:
        binary = f.read()
    sanitized = b"__asan_init" in binary or b"__tsan_init" in binary
    if sanitized:
        print("skip out of descriptors: a sanitizer build")
    else:
        with tempfile.TemporaryDirectory() as tmp:
            if not out_of_descriptors(exe, tmp):
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
