#!/usr/bin/python3
"""Memory pinned by clients that send requests and never read the answers, against the real binary:
CLIENTS clients (each its own X-Forwarded-For through the loopback proxy, which the default
TRUSTED_PROXIES trusts) open CONNECTIONS connections each, pipeline PIPELINED queries with a
~1.6 MB answer on every one, and read nothing. Prints the server's peak resident memory (VmHWM)
while they hold on, and how long `{ meta { version } }` takes from another client meanwhile.
KEYVANE_BINARY picks the binary (to compare two builds); --env NAME=VALUE sets a server setting.

    bench/abuse/unread_answers.py
    bench/abuse/unread_answers.py --clients 64 --connections 8 --env HTTP_MAX_BUFFERED_BYTES_PER_CLIENT=4194304
"""
import argparse
import json
import resource
import socket
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))

from keyvane import KeyvaneServer  # noqa: E402

# 200 copies of the schema's types: about 1.6 MB of answer from 2,000 selections (the most allowed).
ONE = "__schema { types { name description fields { name description args { name description } } } }"
QUERY = "{ " + " ".join(f"a{i}: {ONE}" for i in range(200)) + " }"


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def request(client):
    body = json.dumps({"query": QUERY}).encode()
    return (f"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"X-Forwarded-For: {client}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body


def meta_seconds(port):
    body = b'{"query":"{ meta { version } }"}'
    started = time.time()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"X-Forwarded-For: 198.51.100.200\r\nConnection: close\r\n"
                  + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    assert b'"version"' in reply, reply[:200]
    return time.time() - started


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--clients", type=int, default=64)
    p.add_argument("--connections", type=int, default=8)
    p.add_argument("--pipelined", type=int, default=4)
    p.add_argument("--hold", type=float, default=6.0, help="seconds the clients hold on")
    p.add_argument("--env", action="append", default=[])
    a = p.parse_args()
    env = dict(item.split("=", 1) for item in a.env)
    total = a.clients * a.connections
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, total + 1000), hard))
    with tempfile.TemporaryDirectory() as work:
        srv = KeyvaneServer(Path(work), env=env).start()
        socks = []
        try:
            meta_seconds(srv.port)
            pid = srv.proc.pid
            before = status(pid, "VmHWM")
            for c in range(a.clients):
                payload = request(f"203.0.113.{c + 1}") * a.pipelined
                for _ in range(a.connections):
                    s = socket.socket()
                    # A small receive window: what the server sends waits in its own memory, not in ours.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    s.connect(("127.0.0.1", srv.port))
                    s.setblocking(False)
                    try:
                        s.send(payload)
                    except BlockingIOError:
                        pass
                    socks.append(s)
            end = time.time() + a.hold
            worst_meta = 0.0
            while time.time() < end:
                worst_meta = max(worst_meta, meta_seconds(srv.port))
                time.sleep(0.5)
            peak = status(pid, "VmHWM")
            print(f"{a.clients} clients x {a.connections} connections x {a.pipelined} pipelined ~1.6 MB answers, "
                  f"unread for {a.hold:.0f} s {env or ''}: peak RSS {before / 1024:.0f} -> {peak / 1024:.0f} MiB; "
                  f"slowest {{ meta {{ version }} }} meanwhile {worst_meta * 1000:.0f} ms")
        finally:
            for s in socks:
                s.close()
            srv.stop(check=False)


if __name__ == "__main__":
    main()
