# The httpserve responder in Python: one thread, the socket module; per connection one
# read, the fixed response, close. usage: server.py PORT
import socket
import sys

RESPONSE = (b"HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
            b"Hello, world!")

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("0.0.0.0", int(sys.argv[1])))
listener.listen(128)
while True:
    conn, _ = listener.accept()
    conn.recv(8192)
    conn.sendall(RESPONSE)
    conn.close()
