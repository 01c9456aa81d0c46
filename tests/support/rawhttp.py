"""HTTP/1.1 over a plain socket, for requests that a client library would refuse
to send (malformed heads, lying lengths, bytes dribbled out, abrupt closes).

    with RawConnection(port) as c:
        c.send(b"POST /graphql HTTP/1.1\\r\\nHost: x\\r\\n...")
        status, headers, body = c.read_response()     # headers: {lower-case name: value}
"""
import json
import socket
import struct


class ConnectionClosed(Exception):
    pass


class RawConnection:
    def __init__(self, port, host="127.0.0.1", timeout=30.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionClosed()
        self.buf += chunk

    def read_response(self):
        """The next answer: (status, headers, body). Raises ConnectionClosed at end of stream."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, headers, body

    def closed_by_peer(self):
        """Whether the server has closed its side (reads end of stream)."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except (ConnectionResetError, BrokenPipeError):
            return True

    def reset(self):
        """Closes with a TCP RST instead of a FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def request(method, target, body=b"", headers=None, host="127.0.0.1"):
    """The bytes of one request with a correct Content-Length (unless `headers` gives one)."""
    if isinstance(body, str):
        body = body.encode()
    head = [f"{method} {target} HTTP/1.1", f"Host: {host}"]
    given = {k.lower() for k in (headers or {})}
    for name, value in (headers or {}).items():
        head.append(f"{name}: {value}")
    if "content-length" not in given and "transfer-encoding" not in given and (body or method == "POST"):
        head.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def graphql_request(query, variables=None, headers=None):
    body = {"query": query}
    if variables is not None:
        body["variables"] = variables
    return request("POST", "/graphql", json.dumps(body), {"Content-Type": "application/json", **(headers or {})})
