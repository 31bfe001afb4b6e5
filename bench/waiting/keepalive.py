"""The keep-alive HTTP responder twin: asyncio, one protocol object per connection, which
answers every request (ended by its empty line; requests split over reads wait until
whole, all the requests of one read get one write) and keeps the connection open.

usage: keepalive.py PORT
"""

import asyncio
import sys

RESPONSE = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
            b"Content-Length: 13\r\n\r\nHello, world!")
END = b"\r\n\r\n"


class KeepAlive(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport
        self.pending = b""

    def data_received(self, data):
        self.pending += data
        whole = self.pending.count(END)
        if whole:
            self.transport.write(RESPONSE * whole)
            self.pending = self.pending[self.pending.rfind(END) + len(END):]


async def main():
    server = await asyncio.get_running_loop().create_server(KeepAlive, "0.0.0.0", int(sys.argv[1]))
    await server.serve_forever()


asyncio.run(main())
