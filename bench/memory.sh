#!/usr/bin/env bash
# Resident memory of the server on the embedded database (SQLite), in four
# states: idle after start-up, holding CONNS idle keep-alive connections (each
# has answered one request), after those have closed (the server's descriptors
# are back to where they were), and after a short load (wrk on meta, token and
# profile, 64 connections). Prints VmRSS in MB for each, and of it the private
# part (RssAnon: heap, stacks, written data; the rest is pages of the program
# and its libraries, shared with every other process that maps them).
#
#   bench/memory.sh                   # builds build/keyvane first
#   SKIP_BUILD=1 CONNS=1000 LOAD_SECONDS=10 bench/memory.sh
#   BINARY=other-build/keyvane SERVER_CPUS=4-5 WRK_CPUS=6-7 bench/memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
CONNS=${CONNS:-5000}
LOAD_SECONDS=${LOAD_SECONDS:-10}
SERVER_CPUS=${SERVER_CPUS:-}
WRK_CPUS=${WRK_CPUS:-}
BINARY=${BINARY:-$repo/build/keyvane}
if [[ ${SKIP_BUILD:-0} != 1 ]]; then
  cmake --build build -j4 --target keyvane keyvane-token-tool
fi
BINARY=$(realpath "$BINARY")
source "$repo/bench/lib.sh"
token_tool=$(bench_token_tool "$BINARY")
pin() { if [[ -n $1 ]]; then echo "taskset -c $1"; fi; }
# Descriptors for the connections on both ends (the server inherits the limit).
if (($(ulimit -n) < CONNS + 200)); then
  ulimit -n $((CONNS + 200)) 2>/dev/null || { echo "memory.sh: CONNS=$CONNS needs ulimit -n $((CONNS + 200))" >&2; exit 1; }
fi

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && bench_stop "$pid"
  rm -rf "$work"
}
trap cleanup EXIT
bench_home "$work"
bench_start --cpus "$SERVER_CPUS" "$work" "$BINARY" RATE_LIMITS=off \
  HTTP_MAX_CONNECTIONS_PER_CLIENT=$((CONNS + 100))
pid=$bench_pid
PORT=$bench_port
bench_seed_user "$work/keyvane.db" "$token_tool"
fds() { ls "/proc/$pid/fd" | wc -l; }
rss_mb() { awk '/^VmRSS/ { r = $2 } /^RssAnon/ { a = $2 } END { printf "%.1f (private %.1f)", r / 1024, a / 1024 }' "/proc/$pid/status"; }
sleep 2
idle=$(rss_mb)
idle_fds=$(fds)

# CONNS connections, each answers one meta and then stays open, idle; RSS read while they are held.
held=$(/usr/bin/python3 - "$PORT" "$CONNS" "$pid" <<'PY'
import socket, sys, time
port, n, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
body = b'{"query":"{meta{version}}"}'
req = (b"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
conns = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    conns.append(s)
for s in conns:
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("memory.sh: a connection closed before its answer")
        got += chunk
    if not got.startswith(b"HTTP/1.1 200"):
        raise SystemExit("memory.sh: " + got.split(b"\r\n")[0].decode())
time.sleep(2)
status = {l.split(":")[0]: int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith(("VmRSS", "RssAnon"))}
print(f"{status['VmRSS'] / 1024:.1f} (private {status['RssAnon'] / 1024:.1f})")
for s in conns:
    s.close()
PY
)
# Closed: once the server has closed its ends (a second more for what it does after a burst).
for _ in $(seq 300); do
  (($(fds) <= idle_fds)) && break
  sleep 0.1
done
sleep 1
closed=$(rss_mb)

token=$(curl -s -X POST "http://127.0.0.1:$PORT/graphql" -H 'Content-Type: application/json' \
  -d '{"query":"mutation{login(params:{email:\"bench@example.com\",password:\"S3cret-pass!\"}){accessToken}}"}' |
  sed -n 's/.*"accessToken" *: *"\([^"]*\)".*/\1/p')
[[ -n $token ]] || { echo "memory.sh: login failed" >&2; exit 1; }
lua=$work/post.lua
url=http://127.0.0.1:$PORT/graphql
run_wrk() {  # body extra-header
  cat >"$lua" <<LUA
wrk.method = "POST"
wrk.body = '$1'
wrk.headers["Content-Type"] = "application/json"
$2
LUA
  $(pin "$WRK_CPUS") wrk -t2 -c64 -d"$LOAD_SECONDS" -s "$lua" "$url" >/dev/null
}
run_wrk '{"query":"{meta{version isGoogleLoginEnabled isBasicAuthenticationEnabled}}"}' ''
run_wrk '{"query":"{token{message accessToken accessTokenExpiresAt user{id email firstName lastName signupMethod}}}"}' \
  "wrk.headers[\"Cookie\"] = \"keyvane=$token\""
run_wrk '{"query":"{profile{id email firstName lastName signupMethod emailVerifiedAt createdAt updatedAt}}"}' \
  "wrk.headers[\"Authorization\"] = \"Bearer $token\""
sleep 1
after=$(rss_mb)

echo "resident memory (VmRSS, MB): idle $idle, holding $CONNS idle connections $held, after they closed $closed, after ${LOAD_SECONDS}s of load per request $after"
