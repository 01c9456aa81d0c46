#!/usr/bin/env bash
# Load test of the HTTP layer with wrk: the server pinned to two cores, 64
# keep-alive connections, a small static file and the 404 path, the meta query,
# and the session operations (login, token with the cookie, profile with
# Authorization: Bearer) of one user seeded into the database.
#
#   bench/load.sh                      # uses build/keyvane
#   KEYVANE_BINARY=build-x/keyvane DURATION=20s bench/load.sh
#
# Settings (environment): KEYVANE_BINARY, SERVER_CPUS (default 0,1),
# WRK_CPUS (default 2,3 when the machine has them), CONNECTIONS (64),
# THREADS (wrk threads, 2), DURATION (10s), METRICS_TOKEN (set: the
# server counts its metrics, as in production with /metrics on), REDIS_URL (set: the
# server keeps its sessions in that Redis; empty: in memory), JWT_TYPE (the token
# method, default HS256; a key-pair type makes its key at start), KEYVANE_TOKEN_TOOL
# (default: tests/helpers/keyvane-token-tool beside the binary; it makes the
# seeded user's bcrypt hash, and without it the session operations are skipped).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

binary=${KEYVANE_BINARY:-$repo/build/keyvane}
server_cpus=${SERVER_CPUS:-0,1}
if [[ -z ${WRK_CPUS:-} ]]; then
  if (($(nproc) >= 4)); then WRK_CPUS=2,3; else WRK_CPUS=$server_cpus; fi
fi
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
duration=${DURATION:-10s}

command -v wrk >/dev/null || { echo "load.sh: wrk is missing (scripts/install.sh installs it)" >&2; exit 1; }
[[ -x $binary ]] || { echo "load.sh: no server binary at $binary (build it first)" >&2; exit 1; }
binary=$(realpath "$binary")

source "$repo/bench/lib.sh"
work=$(mktemp -d)
server_pid=
trap '[[ -n $server_pid ]] && bench_stop "$server_pid"; rm -rf "$work"' EXIT
bench_home "$work"
head -c 1024 /dev/urandom | base64 -w 76 > "$work/app/build/small.txt"   # a small static file (~1.4 KB)

# Release mode: the request log goes to /dev/null, as a production server's would go to a file. The
# load comes from one address: with the rate limits on, the login row would count refusals.
bench_start --cpus "$server_cpus" --log null "$work" "$binary" DATABASE_URL="$work/bench.db" RATE_LIMITS=off \
  ${METRICS_TOKEN:+METRICS_TOKEN="$METRICS_TOKEN"} ${REDIS_URL:+REDIS_URL="$REDIS_URL"} \
  ${JWT_TYPE:+JWT_TYPE="$JWT_TYPE"}
server_pid=$bench_pid
url=$bench_url

run() {  # name path
  local out rps p99
  out=$(taskset -c "$WRK_CPUS" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url$2")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr -s ' ' || true)
  printf '%-28s %12s req/s   p99 %8s   %s\n' "$1" "$rps" "$p99" "${errors//$'\n'/; }"
}

# run_graphql name body [extra header line]: POST /graphql with a JSON body.
run_graphql() {
  local lua="$work/$RANDOM.lua" out rps p99 errors
  local body=${2//\\/\\\\}
  body=${body//\"/\\\"}
  cat >"$lua" <<LUA
wrk.method = "POST"
wrk.body = "$body"
wrk.headers["Content-Type"] = "application/json"
${3:-}
LUA
  out=$(taskset -c "$WRK_CPUS" wrk -t"$threads" -c"$connections" -d"$duration" --timeout "${wrk_timeout:-2s}" \
    --latency -s "$lua" "$url/graphql")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr -s ' ' || true)
  printf '%-28s %12s req/s   p99 %8s   %s\n' "$1" "$rps" "$p99" "${errors//$'\n'/; }"
}

echo "server on CPUs $server_cpus, wrk on CPUs $WRK_CPUS: $connections connections, $threads threads, $duration"
run "static file (1.4 KB)" /app/build/small.txt
run "404 path" /no/such/path
run_graphql "graphql meta" '{"query":"{ meta { version isEmailVerificationEnabled } }"}'

# The session operations. One verified user is written straight into the
# database; its hash comes from the server's own bcrypt (cost 10), so the login
# ceiling is about 2 cores / one bcrypt comparison.
session_operations() {
  local token_tool password hash login_body answer access check
  token_tool=${KEYVANE_TOKEN_TOOL:-$(bench_token_tool "$binary")}
  if [[ ! -x $token_tool ]] || ! command -v sqlite3 >/dev/null; then
    echo "(login, token, profile skipped: needs keyvane-token-tool at $token_tool and sqlite3)"
    return 0
  fi
  password="load-$RANDOM$RANDOM"
  bench_seed_user "$work/bench.db" "$token_tool" load@example.com "$password"
  login_body='{"query":"mutation { login(params: {email: \"load@example.com\", password: \"'"$password"'\"}) '
  login_body+='{ accessToken } }"}'
  answer=$(curl -fs -H 'Content-Type: application/json' -d "$login_body" "$url/graphql")
  access=$(sed -nE 's/.*"accessToken":"([^"]+)".*/\1/p' <<<"$answer")
  [[ -n $access ]] || { echo "load.sh: the seeded login failed: $answer" >&2; return 1; }
  # Each answer below is 200 also when the operation fails; check one of each first.
  for check in "Cookie: keyvane=$access|{ token { accessToken } }" "Authorization: Bearer $access|{ profile { id } }"; do
    answer=$(curl -fs -H 'Content-Type: application/json' -H "${check%%|*}" -d "{\"query\":\"${check#*|}\"}" \
      "$url/graphql")
    [[ $answer != *'"errors"'* ]] || { echo "load.sh: ${check#*|} failed: $answer" >&2; return 1; }
  done
  run_graphql "graphql token (cookie)" '{"query":"{ token { accessToken accessTokenExpiresAt } }"}' \
    "wrk.headers[\"Cookie\"] = \"keyvane=$access\""
  run_graphql "graphql profile (Bearer)" '{"query":"{ profile { id email firstName } }"}' \
    "wrk.headers[\"Authorization\"] = \"Bearer $access\""
  # 64 logins queue for two cores at tens of milliseconds each: give them more than wrk's 2 s.
  wrk_timeout=10s run_graphql "graphql login" "$login_body"
  # The server still works off the logins wrk left queued; let it finish before anything else runs.
  local took
  for _ in $(seq 100); do
    took=$(curl -fs -o /dev/null -w '%{time_total}' -H 'Content-Type: application/json' \
      -d '{"query":"{ meta { version } }"}' "$url/graphql" || echo 1)
    awk -v t="$took" 'BEGIN { exit !(t < 0.05) }' && break
    sleep 0.2
  done
}
session_operations
