#!/usr/bin/env bash
# Allocations per request on the hot paths: meta, token (with the cookie) and
# profile (with a Bearer token), against the server built with a counting
# allocator (keyvane-alloc-count, count_malloc.cpp) on the embedded database.
# Each request is sent N times over one keep-alive connection after a warm-up;
# the count is read before and after through SIGUSR1, and the count of an idle
# pause as long as the run (timers, the log flusher) is taken off.
#
#   bench/alloc/alloc.sh                 # builds build/bench/alloc/keyvane-alloc-count first
#   SKIP_BUILD=1 N=5000 bench/alloc/alloc.sh
#   BINARY=other-build/bench/alloc/keyvane-alloc-count bench/alloc/alloc.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
N=${N:-2000}
BINARY=${BINARY:-$repo/build/bench/alloc/keyvane-alloc-count}
if [[ ${SKIP_BUILD:-0} != 1 ]]; then
  cmake --build build -j4 --target keyvane-alloc-count keyvane-token-tool
fi
BINARY=$(realpath "$BINARY")
source "$repo/bench/lib.sh"
token_tool=$(bench_token_tool "$BINARY")

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && bench_stop "$pid"
  rm -rf "$work"
}
trap cleanup EXIT
bench_home "$work"
bench_start "$work" "$BINARY" RATE_LIMITS=off KEYVANE_ALLOC_COUNT_FILE="$work/count"
pid=$bench_pid
PORT=$bench_port
bench_seed_user "$work/keyvane.db" "$token_tool"

/usr/bin/python3 - "$PORT" "$pid" "$work/count" "$N" <<'PY'
import json, os, re, signal, socket, sys, time

port, pid, count_file, n = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def request(body, extra=""):
    return (f"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Accept: application/json\r\n{extra}Content-Length: {len(body)}\r\n\r\n{body}").encode()

class Conn:
    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
    def send(self, raw):
        self.s.sendall(raw)
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.s.recv(65536)
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        while len(rest) < length:
            rest += self.s.recv(65536)
        self.buf = rest[length:]
        return head.decode(), rest[:length].decode()

def count():
    os.kill(pid, signal.SIGUSR1)
    for _ in range(200):
        try:
            text = open(count_file).read()
            if text.endswith("\n"):
                os.unlink(count_file)
                return int(text)
        except FileNotFoundError:
            pass
        time.sleep(0.005)
    raise SystemExit("alloc.sh: no count from the server")

c = Conn()
login = json.dumps({"query": "mutation($p: LoginInput!){login(params:$p){message accessToken}}",
                    "variables": {"p": {"email": "bench@example.com", "password": "S3cret-pass!"}}})
head, body = c.send(request(login))
token = json.loads(body)["data"]["login"]["accessToken"]
scenarios = {
    "meta": request('{"query":"{meta{version isGoogleLoginEnabled isBasicAuthenticationEnabled}}"}'),
    "token": request('{"query":"{token{message accessToken accessTokenExpiresAt user{id email firstName lastName signupMethod}}}"}',
                     f"Cookie: keyvane={token}\r\n"),
    "profile": request('{"query":"{profile{id email firstName lastName signupMethod emailVerifiedAt createdAt updatedAt}}"}',
                       f"Authorization: Bearer {token}\r\n"),
}
for name, raw in scenarios.items():
    head, body = c.send(raw)
    if not head.startswith("HTTP/1.1 200") or '"errors"' in body:
        raise SystemExit(f"alloc.sh: {name} failed: {head.splitlines()[0]} {body[:200]}")
    for _ in range(500):
        c.send(raw)
for name, raw in scenarios.items():
    before = count()
    start = time.monotonic()
    for _ in range(n):
        c.send(raw)
    took = time.monotonic() - start
    during = count() - before
    before = count()
    time.sleep(took)
    idle = count() - before
    print(f"{name:8s} {(during - idle) / n:8.1f} allocations per request  (N={n}, {idle} while idle as long)")
PY
