"""Costly or ambiguous requests at the HTTP and GraphQL transport layer, against the real binary: each
attack is sent as an attacker would, shown refused, and the server then answers another client at once."""
import json
import os
import socket
import time

import pytest
import requests

from private_services import rss_kib, wait_until
from rawhttp import RawConnection, request

META = {"query": "{ meta { version } }"}


def answers_meta_at_once(srv):
    r = requests.post(srv.url + "/graphql", json=META, timeout=5)
    assert r.status_code == 200 and r.json()["data"]["meta"]["version"], r.text


@pytest.mark.parametrize("fields", [
    "Transfer-Encoding: chunked, identity",
    "Transfer-Encoding: xchunked",
    "Transfer-Encoding: identity",
    "Transfer-Encoding: chunked, gzip",
    "Transfer-Encoding: chunked\r\nContent-Length: 5",
    "Content-Length: 5\r\nTransfer-Encoding: chunked",
])
def test_a_body_behind_ambiguous_framing_never_runs_as_a_request(keyvane, fields):
    srv = keyvane()
    smuggled = request("GET", "/smuggled-by-framing")
    with RawConnection(srv.port) as c:
        c.send(f"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{fields}\r\n\r\n"
               .encode() + b"0\r\n\r\n" + smuggled)
        status, _, _ = c.read_response()
        assert status == 400
        assert c.closed_by_peer()
        assert c.buf == b"", "a second answer came"
    answers_meta_at_once(srv)
    # The request log is written in order: once a later request's line is there, a smuggled one would be.
    requests.get(srv.url + "/after-the-smuggling", timeout=5)
    wait_until(lambda: "/after-the-smuggling" in srv.stdout(), 10, "the later request logged")
    assert "/smuggled-by-framing" not in srv.stdout()


def multipart(parts, boundary="B"):
    body = "".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"'
                   + ('; filename="f"' if name not in ("operations", "map") else "") + f"\r\n\r\n{value}\r\n"
                   for name, value in parts)
    return (body + f"--{boundary}--\r\n").encode()


def test_many_files_in_one_request_are_refused_cheaply(keyvane):
    srv = keyvane()
    ops = json.dumps({"query": "query($f: String) { meta { version } }", "variables": {"f": None}})
    headers = {"Content-Type": "multipart/form-data; boundary=B", "X-Requested-With": "x"}
    # The attack: 200,000 files and a map naming each (about 21 MB, no credentials).
    keys = 200_000
    mapping = "{" + ",".join(f'"{i}":["variables.f"]' for i in range(keys)) + "}"
    body = multipart([("operations", ops), ("map", mapping)] + [(str(i), "x") for i in range(keys)])
    r = requests.post(srv.url + "/graphql", data=body, headers=headers, timeout=60)
    assert r.status_code == 413
    assert r.json() == {"errors": [{"message": "too many files in one request"}], "data": None}
    answers_meta_at_once(srv)
    # A map of more entries than files allowed is refused the same way; files within the bound work.
    r = requests.post(srv.url + "/graphql", headers=headers, timeout=10, data=multipart(
        [("operations", ops), ("map", json.dumps({"0": ["variables.f"] * 101})), ("0", "x")]))
    assert r.status_code == 413, r.text
    typed = json.dumps({"query": "query($f: String!) { __type(name: $f) { name } }", "variables": {"f": None}})
    r = requests.post(srv.url + "/graphql", headers=headers, timeout=10, data=multipart(
        [("operations", typed), ("map", json.dumps({str(i): ["variables.f"] for i in range(100)}))]
        + [(str(i), "Query") for i in range(100)]))
    assert (r.status_code, r.json()) == (200, {"data": {"__type": {"name": "Query"}}}), r.text


def test_json_bodies_are_bounded_in_size_values_and_depth(keyvane):
    srv = keyvane()
    cases = [
        ("[" + ",".join(["{}"] * ((30 << 20) // 3)) + "]", 413, "request body too large"),  # 30 MiB of {}
        ('{"query":"{ meta { version } }","variables":{"a":[' + ",".join(["0"] * 400_000) + "]}}", 400,
         "json body could not be decoded: too many values"),
        ("[" * 500_000, 400, "json body could not be decoded: too deep"),
    ]
    for body, status, message in cases:
        r = requests.post(srv.url + "/graphql", data=body, headers={"Content-Type": "application/json"},
                          timeout=30)
        assert (r.status_code, r.json()) == (status, {"errors": [{"message": message}], "data": None})
        answers_meta_at_once(srv)
    # A body at the bound still decodes.
    padded = json.dumps(META) + " " * ((1 << 20) - len(json.dumps(META)))
    r = requests.post(srv.url + "/graphql", data=padded, headers={"Content-Type": "application/json"}, timeout=10)
    assert r.status_code == 200, r.text


def test_a_client_that_reads_no_answers_holds_no_more_than_its_budget(keyvane):
    # Two I/O threads: fewer allocator arenas, so resident memory follows what is held.
    srv = keyvane(env={"HTTP_MAX_BUFFERED_BYTES_PER_CLIENT": 2 << 20, "HTTP_IO_THREADS": 2})
    # About 800 KB of answer per query; 64 connections of one client (through the loopback proxy, which
    # the default TRUSTED_PROXIES trusts) pipeline 4 each and read nothing.
    one = "__schema { types { name description fields { name description args { name description } } } }"
    query = "{ " + " ".join(f"a{i}: {one}" for i in range(100)) + " }"
    payload = request("POST", "/graphql", json.dumps({"query": query}),
                      {"Content-Type": "application/json", "X-Forwarded-For": "203.0.113.7"}) * 4
    answers_meta_at_once(srv)
    before = rss_kib(srv.proc.pid)
    socks = []
    try:
        for _ in range(64):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # what is unsent stays with the server
            s.connect(("127.0.0.1", srv.port))
            s.sendall(payload)
            socks.append(s)
        growth = 0
        for _ in range(10):
            time.sleep(0.3)
            growth = max(growth, rss_kib(srv.proc.pid) - before)
        # Unbounded, the 64 unread answers alone pin about 50 MB. A sanitizer's
        # allocator keeps freed memory in quarantine: its RSS says nothing here.
        if not any(v in os.environ for v in ("ASAN_OPTIONS", "TSAN_OPTIONS")):
            assert growth < 32 << 10, f"resident memory grew by {growth} KiB"
        answers_meta_at_once(srv)
    finally:
        for s in socks:
            s.close()
    answers_meta_at_once(srv)
