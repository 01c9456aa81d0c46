#!/usr/bin/python3
"""Memory held by connections that never finish, against the real binary with the default settings:
opens N connections (default 1000) that send half a request head and stop, and prints the server's
resident memory before, while they are held, and after the head time-out (HTTP_HEADER_TIMEOUT_SECONDS,
default 10 s) closed them; with --uploads M, also M uploads that declare 32 MiB and stall after 16 MiB
(closed by HTTP_BODY_TIMEOUT_SECONDS, given with --body-timeout, default 10 here to keep the run short).

    bench/abuse/stalled.py
    bench/abuse/stalled.py --connections 5000 --uploads 20
"""
import argparse
import resource
import socket
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))

from keyvane import KeyvaneServer  # noqa: E402
from private_services import rss_kib  # noqa: E402


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--connections", type=int, default=1000)
    p.add_argument("--uploads", type=int, default=0)
    p.add_argument("--body-timeout", type=int, default=10)
    a = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, a.connections * 2 + 1000), hard))
    with tempfile.TemporaryDirectory() as work:
        srv = KeyvaneServer(Path(work), env={"HTTP_BODY_TIMEOUT_SECONDS": a.body_timeout}).start()
        try:
            time.sleep(1)
            before = rss_kib(srv.proc.pid)
            held = []
            for _ in range(a.connections):
                s = socket.create_connection(("127.0.0.1", srv.port))
                s.sendall(b"POST /graphql HTTP/1.1\r\nHost: localhost\r\nContent-Ty")
                held.append(s)
            time.sleep(1)
            during = rss_kib(srv.proc.pid)
            print(f"{a.connections} stalled heads: RSS {mib(before)} -> {mib(during)} "
                  f"(+{(during - before) / max(a.connections, 1):.1f} KiB each)")
            ups = []
            if a.uploads:
                for _ in range(a.uploads):
                    s = socket.create_connection(("127.0.0.1", srv.port))
                    s.sendall(b"POST /graphql HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                              b"Content-Length: 33554432\r\n\r\n" + b"x" * (16 << 20))
                    ups.append(s)
                time.sleep(1)
                print(f"{a.uploads} stalled 32 MiB uploads (16 MiB sent): RSS {mib(rss_kib(srv.proc.pid))}")
            started = time.time()
            for s in held + ups:
                s.settimeout(120)
                try:
                    while s.recv(65536):
                        pass
                except OSError:
                    pass
            time.sleep(1)
            after = rss_kib(srv.proc.pid)
            print(f"all closed by the server after {time.time() - started:.1f} s: RSS {mib(after)}")
            for s in held + ups:
                s.close()
        finally:
            srv.stop()


if __name__ == "__main__":
    main()
