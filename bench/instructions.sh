#!/usr/bin/env bash
# Instructions per request on the hot paths (meta, token with the cookie,
# profile with a Bearer token), counted by valgrind's callgrind in the server's
# own code and the libraries it calls, system calls left out. Unlike requests a
# second, the count does not move with the load of a shared host: it shows
# what a change to the request path saves within a percent, where a wrk run
# scatters by ten. (Under valgrind OpenSSL does without the CPU's SHA
# instructions, so token signing and checking count more than they cost.)
#
#   bench/instructions.sh                    # build/keyvane, 2,000 requests each
#   N=5000 SCENARIOS="token" BINARY=other/keyvane bench/instructions.sh
#   KEEP=dir bench/instructions.sh           # keeps the callgrind files (callgrind_annotate)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
N=${N:-2000}
SCENARIOS=${SCENARIOS:-meta token profile}
BINARY=$(realpath "${BINARY:-$repo/build/keyvane}")
source "$repo/bench/lib.sh"
token_tool=$(bench_token_tool "$BINARY")
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is not installed (scripts/install.sh)" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && bench_stop "$pid"
  rm -rf "$work"
}
trap cleanup EXIT

for scenario in $SCENARIOS; do
  home=$work/$scenario
  bench_home "$home"
  bench_start --wrap "valgrind --tool=callgrind --callgrind-out-file=$home/callgrind.out" --wait 60 \
    "$home" "$BINARY" RATE_LIMITS=off
  pid=$bench_pid
  PORT=$bench_port
  bench_seed_user "$home/keyvane.db" "$token_tool"
  # Warm up, zero the counters, send N requests over one keep-alive connection, dump.
  python3 - "$scenario" "$N" "$PORT" "$pid" "$home" <<'PY'
import glob, http.client, json, os, re, subprocess, sys, time
scenario, n, port, pid, home = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
conn = http.client.HTTPConnection("127.0.0.1", port)
def post(body, headers):
    conn.request("POST", "/graphql", body=json.dumps(body),
                 headers={"Content-Type": "application/json", "Host": "localhost", **headers})
    return conn.getresponse().read()
login = json.loads(post({"query": "mutation($p: LoginInput!){login(params:$p){accessToken}}",
                         "variables": {"p": {"email": "bench@example.com", "password": "S3cret-pass!"}}}, {}))
token = login["data"]["login"]["accessToken"]
body, headers = {
    "meta": ({"query": "{meta{version isGoogleLoginEnabled isBasicAuthenticationEnabled}}"}, {}),
    "token": ({"query": "{token{message accessToken accessTokenExpiresAt user{id email firstName lastName signupMethod}}}"},
              {"Cookie": "keyvane=" + token}),
    "profile": ({"query": "{profile{id email firstName lastName signupMethod emailVerifiedAt createdAt updatedAt}}"},
                {"Authorization": "Bearer " + token}),
}[scenario]
for _ in range(300):
    answer = post(body, headers)
if b'"errors"' in answer:
    sys.exit(f"instructions.sh: {scenario} answers with an error: {answer.decode()}")
subprocess.run(["callgrind_control", "-z", pid], check=True, capture_output=True)
for _ in range(n):
    post(body, headers)
subprocess.run(["callgrind_control", "-d", scenario, pid], check=True, capture_output=True)
dump = None
for _ in range(50):
    dumps = [f for f in glob.glob(home + "/callgrind.out*") if f != home + "/callgrind.out"]
    if dumps and (m := re.search(r"^(?:summary|totals): (\d+)", open(dumps[0]).read(), re.M)):
        dump = int(m[1])
        break
    time.sleep(0.2)
if dump is None:
    sys.exit("instructions.sh: callgrind wrote no dump")
print(f"{scenario:<8} {dump / n:>9,.0f} instructions per request  (N={n})")
PY
  if [[ -n ${KEEP:-} ]]; then
    mkdir -p "$KEEP"
    for f in "$home"/callgrind.out.*; do cp "$f" "$KEEP/$scenario.callgrind"; done
  fi
  bench_stop "$pid"
  pid=
done
