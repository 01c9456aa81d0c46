"""Connections that never finish, against the real binary with short time-outs: half-sent heads and
stalled uploads are closed (408) while other clients are served, their memory comes back (and that
of thousands of idle connections once they close), caps hold,
and at the descriptor limit the listener pauses with one log line."""
import os
import resource
import socket
import threading
import time

import pytest
import requests

from accounts import gql
from helpers import unavailable
from private_services import rss_kib, wait_until

META = "{ meta { version } }"


@pytest.fixture(autouse=True)
def enough_descriptors():
    """A thousand sockets here and in the server (which inherits the limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 8192
    try:  # root may raise the hard limit too
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, hard)))
    except (ValueError, OSError):
        want = min(hard, want)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    if want < 2200:
        unavailable(f"needs about 2200 file descriptors, the hard limit is {hard}")
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def connect(srv):
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
    return s


def read_all(s, timeout=15):
    """What the server sends until it closes the connection; None when it does not within `timeout`."""
    s.settimeout(timeout)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
    except (socket.timeout, TimeoutError):
        return None
    except ConnectionResetError:
        return out


class Traffic:
    """Other clients asking for meta while a test runs; every answer's status is kept."""

    def __init__(self, srv):
        self.srv, self.statuses, self.stop = srv, [], threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            try:
                self.statuses.append(gql(self.srv.url, META, timeout=10).status_code)
            except requests.RequestException as e:
                self.statuses.append(repr(e))
            time.sleep(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def test_a_thousand_half_sent_heads_are_closed_while_others_are_served(keyvane):
    srv = keyvane(env={"HTTP_HEADER_TIMEOUT_SECONDS": 2})
    with Traffic(srv) as traffic:
        stalled = []
        for _ in range(1000):
            s = connect(srv)
            s.sendall(b"POST /graphql HTTP/1.1\r\nHost: t\r\nContent-Ty")
            stalled.append(s)
        started = time.time()
        replies = [read_all(s) for s in stalled]
        took = time.time() - started
    assert all(r is not None and r.startswith(b"HTTP/1.1 408 Request Timeout\r\n") for r in replies), \
        [r for r in replies if not (r or b"").startswith(b"HTTP/1.1 408")][:3]
    assert took < 12, took
    assert len(traffic.statuses) > 10 and set(traffic.statuses) == {200}, traffic.statuses[:20]
    for s in stalled:
        s.close()


def test_a_stalled_upload_is_closed_and_its_memory_returned(keyvane):
    srv = keyvane(env={"HTTP_BODY_TIMEOUT_SECONDS": 3})
    gql(srv.url, META)
    before = rss_kib(srv.proc.pid)
    chunk = b"x" * (1 << 20)
    uploads = []
    for i in range(8):
        s = connect(srv)
        # Eight clients (behind the trusted loopback proxy): one client's uploads would wait for its budget.
        s.sendall(b"POST /graphql HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                  + f"X-Forwarded-For: 203.0.113.{i + 1}\r\n".encode() + b"Content-Length: 33554432\r\n\r\n")
        for _ in range(16):
            s.sendall(chunk)  # half of it, then nothing more
        uploads.append(s)
    # A sanitizer's allocator keeps freed memory in quarantine: its RSS says nothing here.
    sanitized = any(v in os.environ for v in ("ASAN_OPTIONS", "TSAN_OPTIONS"))
    if not sanitized:  # the halves are in memory
        wait_until(lambda: rss_kib(srv.proc.pid) - before > 8 * 12 * 1024, 10, "the uploads held in memory")
    with Traffic(srv) as traffic:
        replies = [read_all(s) for s in uploads]
    assert all(r is not None and r.startswith(b"HTTP/1.1 408 Request Timeout\r\n") for r in replies)
    assert set(traffic.statuses) == {200}, traffic.statuses[:20]
    if not sanitized:
        wait_until(lambda: rss_kib(srv.proc.pid) - before < 32 * 1024, 10, "the uploads' memory returned")
    for s in uploads:
        s.close()


def test_the_memory_of_thousands_of_idle_connections_comes_back_when_they_close(keyvane):
    srv = keyvane()
    pid = srv.proc.pid
    sockets = lambda: sum(os.readlink(f"/proc/{pid}/fd/{f}").startswith("socket:")
                          for f in os.listdir(f"/proc/{pid}/fd"))
    body = b'{"query":"{ meta { version } }"}'
    request = (b"POST /graphql HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\n\r\n%s" % (len(body), body))

    def hold(n):
        """n connections, each answered once and then idle."""
        held = []
        for _ in range(n):
            s = connect(srv)
            s.sendall(request)
            held.append(s)
        for s in held:
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(4096)
                assert chunk, got
                got += chunk
            assert got.startswith(b"HTTP/1.1 200 OK"), got
        return held

    def close(held, listening):
        for s in held:
            s.close()
        wait_until(lambda: sockets() <= listening, 30, "the server's ends closed")

    listening = sockets()
    close(hold(64), listening)  # every I/O thread has served a connection
    before = rss_kib(pid)
    n = min(5000, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 500)
    held = hold(n)
    holding = rss_kib(pid)
    close(held, listening)
    # A sanitizer's allocator keeps freed memory in quarantine: its RSS says nothing here.
    if not any(v in os.environ for v in ("ASAN_OPTIONS", "TSAN_OPTIONS")):
        assert holding - before > n * 4, (before, holding)  # the connections held memory
        try:  # given back just after the last ones closed
            wait_until(lambda: rss_kib(pid) - before < 10 * 1024, 10, "the connections' memory returned")
        except TimeoutError:
            pass
        assert rss_kib(pid) - before < 10 * 1024, (n, before, holding, rss_kib(pid))


def test_connections_per_client_are_capped(keyvane):
    # The local proxy (127.0.0.1) is trusted by default and has no cap of its own: trust nobody here.
    srv = keyvane(env={"HTTP_MAX_CONNECTIONS_PER_CLIENT": 5, "TRUSTED_PROXIES": ""})
    held = [connect(srv) for _ in range(5)]
    for s in held:  # each one served, so each one counted
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 200 OK")
    extra = connect(srv)
    assert read_all(extra, timeout=5) == b""  # closed at once, nothing said
    held.pop().close()
    # Served once the server has seen the close (until then the new connection is refused).
    wait_until(lambda: gql(srv.url, META, timeout=5).status_code == 200, 10, "a slot given back")
    for s in held:
        s.close()


def test_at_the_descriptor_limit_the_listener_pauses_with_one_log_line(keyvane):
    srv = keyvane(env={"HTTP_HEADER_TIMEOUT_SECONDS": 60})
    assert gql(srv.url, META).status_code == 200
    soft, hard = resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE, (200, hard))
    held = []
    for _ in range(300):  # more than the server can take
        try:
            held.append(connect(srv))
        except OSError:
            break
    wait_until(lambda: "pausing new connections" in srv.stderr(), 10, "the listener paused")
    time.sleep(1)  # the listener tries again every 100 ms: ten more failures, which it must not log
    for s in held:
        s.close()
    resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE, (soft, hard))
    wait_until(lambda: gql(srv.url, META, timeout=5).status_code == 200, 15, "serving again")
    lines = [l for l in srv.stderr().splitlines() if "pausing new connections" in l]
    assert len(lines) == 1, srv.stderr()
    assert "Too many open files" in lines[0]
