#!/usr/bin/env python3
"""The conns client: many connections open at once to an echo server, a few of them busy.

Opens COUNT connections and echoes one text on each (so every one has been served once,
and is then idle), notes the server's resident memory before and with all of them open,
then keeps ACTIVE of them doing round trips at a steady pace, one every PERIOD_MS on
each, for SECONDS, while the rest stay idle. Reads the server's figures from /proc.
Prints one line: rss_before_kb rss_open_kb threads p50_ms p99_ms round_trips bad

usage: conns_client.py PORT SERVER_PID COUNT ACTIVE SECONDS PERIOD_MS
"""

import asyncio
import random
import resource
import sys
import time


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


class Echo(asyncio.Protocol):
    """One connection; `ask` sends a text and resolves once it has come back whole."""

    def connection_made(self, transport):
        self.transport = transport
        self.want = b""
        self.got = b""
        self.done = None

    def data_received(self, data):
        self.got += data
        if self.done is not None and len(self.got) >= len(self.want):
            self.done.set_result(self.got == self.want)
            self.done = None

    def connection_lost(self, exc):
        if self.done is not None:
            self.done.set_result(False)
            self.done = None

    def ask(self, text):
        self.want, self.got = text, b""
        self.done = asyncio.get_running_loop().create_future()
        self.transport.write(text)
        return self.done


async def open_one(loop, port):
    for _ in range(100):
        try:
            _, proto = await loop.create_connection(Echo, "127.0.0.1", port)
            return proto
        except OSError:
            await asyncio.sleep(0.05)
    raise RuntimeError("could not connect")


async def busy(conn, i, seconds, period, rtts):
    """Round trips on one connection at a steady pace, starting at a random phase."""
    await asyncio.sleep(random.random() * period)
    end = time.monotonic() + seconds
    tick = time.monotonic()
    bad = 0
    while tick < end:
        text = f"ping {i} {tick:.6f}\n".encode()
        t0 = time.perf_counter()
        ok = await conn.ask(text)
        rtts.append(time.perf_counter() - t0)
        bad += not ok
        tick += period
        await asyncio.sleep(max(0, tick - time.monotonic()))
    return bad


async def main():
    port, pid, count, active, seconds, period_ms = map(int, sys.argv[1:7])
    loop = asyncio.get_running_loop()
    rss_before = status(pid, "VmRSS")
    conns = []
    batch = 100
    while len(conns) < count:
        n = min(batch, count - len(conns))
        conns += await asyncio.gather(*(open_one(loop, port) for _ in range(n)))
    results = await asyncio.gather(*(c.ask(f"hello {i}\n".encode()) for i, c in enumerate(conns)))
    bad = results.count(False)
    await asyncio.sleep(1)
    rss_open = status(pid, "VmRSS")
    rtts = []
    chosen = random.Random(1).sample(range(count), active)
    busy_tasks = [busy(conns[i], i, seconds, period_ms / 1000, rtts) for i in chosen]

    async def midway():
        await asyncio.sleep(seconds / 2)
        return status(pid, "Threads"), status(pid, "VmRSS")

    done = await asyncio.gather(midway(), *busy_tasks)
    threads, rss_busy = done[0]
    bad += sum(done[1:])
    rss_open = max(rss_open, rss_busy)
    for c in conns:
        c.transport.close()
    rtts.sort()
    p50 = rtts[len(rtts) // 2] * 1000
    p99 = rtts[int(len(rtts) * 0.99)] * 1000
    print(rss_before, rss_open, threads, f"{p50:.3f}", f"{p99:.3f}", len(rtts), bad)


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main())
