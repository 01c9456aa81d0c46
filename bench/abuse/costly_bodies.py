#!/usr/bin/python3
"""What one costly request body costs the real binary: the server's CPU time for the request and
its peak resident memory (VmHWM) before and after, each case on a fresh server with the default
settings. KEYVANE_BINARY picks the binary (to compare two builds).

    bench/abuse/costly_bodies.py                       # every case
    bench/abuse/costly_bodies.py multipart json-30m    # some of them

Cases:
  multipart   200,000 file parts and a map of 200,000 keys (about 21 MB, no credentials)
  json-30m    30 MiB of `{}` in one JSON array
  json-1m     1 MiB of `0` values in one JSON array (about 524,000 values)
  deep-1m     1 MiB of `[` (nesting as deep as the body is long)
"""
import os
import socket
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))

from keyvane import KeyvaneServer  # noqa: E402


def multipart_body():
    boundary = "B0undary"
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="operations"\r\n\r\n'
             '{"query":"query($f: String) { meta { version } }","variables":{"f":null}}\r\n']
    keys = 200_000
    mapping = ",".join(f'"{i}":["variables.f"]' for i in range(keys))
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="map"\r\n\r\n{{{mapping}}}\r\n')
    for i in range(keys):
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{i}"; filename="f"\r\n\r\nx\r\n')
    parts.append(f"--{boundary}--\r\n")
    body = "".join(parts).encode()
    return body, f"multipart/form-data; boundary={boundary}", {"X-Requested-With": "bench"}


def json_body(text):
    return text.encode(), "application/json", {}


CASES = {
    "multipart": multipart_body,
    "json-30m": lambda: json_body("[" + ",".join(["{}"] * ((30 << 20) // 3)) + "]"),
    "json-1m": lambda: json_body("[" + ",".join(["0"] * ((1 << 20) // 2 - 1)) + "]"),
    "deep-1m": lambda: json_body("[" * (1 << 20)),
}


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def post(port, path, body, content_type, headers):
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n")
    head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=600) as s:
        try:
            s.sendall(head.encode() + body)
        except OSError:
            pass  # refused from its head: the answer is still there to read
        reply = b""
        while True:
            try:
                chunk = s.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            reply += chunk
    status_line = reply.split(b"\r\n", 1)[0].decode(errors="replace")
    return status_line, reply.split(b"\r\n\r\n", 1)[-1][:120].decode(errors="replace")


def run(name):
    body, content_type, headers = CASES[name]()
    with tempfile.TemporaryDirectory() as work:
        srv = KeyvaneServer(Path(work)).start()
        try:
            post(srv.port, "/graphql", b'{"query":"{ meta { version } }"}', "application/json", {})
            pid = srv.proc.pid
            cpu0, hwm0 = cpu_seconds(pid), proc_status(pid, "VmHWM")
            started = time.time()
            status, answer = post(srv.port, "/graphql", body, content_type, headers)
            wall = time.time() - started
            time.sleep(0.2)
            cpu1, hwm1 = cpu_seconds(pid), proc_status(pid, "VmHWM")
            print(f"{name:10} {len(body) / 1e6:6.1f} MB  {status:32}  CPU {cpu1 - cpu0:6.2f} s  "
                  f"wall {wall:6.2f} s  peak RSS {hwm0 / 1024:6.1f} -> {hwm1 / 1024:6.1f} MiB  {answer!r}")
        finally:
            srv.stop(check=False)


def main():
    names = sys.argv[1:] or list(CASES)
    for name in names:
        run(name)


if __name__ == "__main__":
    main()
