#!/usr/bin/env bash
# Keyvane beside the shared peer servers, in one run on this machine, with the
# shared harness (wrk, 64 keep-alive connections, 16 for login): every server
# pinned to SERVER_CPUS, wrk to WRK_CPUS. Prints one table: requests a second,
# p99, and Keyvane's ratio to the best peer and to the nginx ceiling.
#
#   bench/compare.sh                          # builds build/keyvane first
#   SKIP_BUILD=1 REPS=3 bench/compare.sh
#   KEYVANE_BINARIES="before=build-old/keyvane after=build/keyvane" bench/compare.sh
#
# Settings (environment):
#   PEERS_DIR    the shared peers (default ../shared/peers beside the repository);
#                copied to build/peers and set up there (setup.sh installs with
#                apt-get and npm, so the first run needs root and the network)
#   PEERS        which peers (default "node-single node-cluster2 node-single-cache node-cluster2-cache go ceiling";
#                the -cache variants keep parsed and validated documents, as Keyvane does)
#   KEYVANE_BINARIES  "label=path ..." of Keyvane builds to compare (default keyvane=build/keyvane);
#                "label=path@ES256" runs that build with that JWT_TYPE (default HS256);
#                a label given more than once is run that often, in the order given (A B A B
#                pairs an A/B comparison on a noisy machine), and its median shown
#   SERVER_CPUS (0-1), WRK_CPUS (2-3), REPS (1), DURATION (10, at most 10)
#   LOG_TO       where Keyvane's two logs go: "file" (default) or "pipe" (through cat, as
#                under journald or a container runtime)
#   KEEP         a directory to keep the raw RESULT lines and the servers' logs in
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
source "$repo/bench/lib.sh"

peers_src=${PEERS_DIR:-$repo/../shared/peers}
peers=$repo/build/peers
SERVER_CPUS=${SERVER_CPUS:-0-1}
WRK_CPUS=${WRK_CPUS:-2-3}
REPS=${REPS:-1}
PEERS=${PEERS:-node-single node-cluster2 node-single-cache node-cluster2-cache go ceiling}
KEYVANE_BINARIES=${KEYVANE_BINARIES:-keyvane=$repo/build/keyvane}
LOG_TO=${LOG_TO:-file}
EMAIL=bench@example.com
PASSWORD='S3cret-pass!'
export EMAIL PASSWORD WRK_CPUS DURATION=${DURATION:-10}

if [[ ${SKIP_BUILD:-0} != 1 ]]; then
  [[ -d build/CMakeFiles ]] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYVANE_BUILD_TESTS=ON
  cmake --build build -j4 --target keyvane keyvane-token-tool
fi
if [[ ! -x $peers/go/authpeer || ! -d $peers/node/node_modules ]]; then
  [[ -d $peers_src ]] || { echo "compare.sh: no peers at $peers_src (set PEERS_DIR)" >&2; exit 1; }
  mkdir -p "$peers"
  cp -r "$peers_src"/. "$peers"/
  (cd "$peers" && ./setup.sh)
fi

work=$(mktemp -d)
results=${KEEP:-$work}
mkdir -p "$results"
raw=$results/raw.txt
: >"$raw"
server_pid=
cleanup() {
  [[ -n $server_pid ]] && stop_pid "$server_pid"
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

wait_up() {  # URL PID
  for _ in $(seq 1 150); do
    kill -0 "$2" 2>/dev/null || return 1
    curl -s -o /dev/null --max-time 1 -X POST "$1/graphql" -H 'Content-Type: application/json' \
      -d '{"query":"{meta{version}}"}' && return 0
    sleep 0.1
  done
  return 1
}
stop_pid() {  # only the process this script started
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  server_pid=
}
rss_kb() { ps -o rss= --ppid "$1" -p "$1" 2>/dev/null | awk '{s+=$1} END {print s+0}'; }

# The CPUs of a taskset list ("0-1", "0,2,4-5"), one a line.
cpu_list() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
server_cores=$(cpu_list "$SERVER_CPUS" | wc -l)

# One bcrypt comparison's time, now, with every server core comparing at once
# as under the login load: the mean over the cores of 20 comparisons each.
# Cores comparing side by side are slower than one alone (on a virtual machine
# they share the host's cores and caches), so one core's time alone would put
# the ceiling above what the cores can do together. The host's clock also
# moves with its load, so each Keyvane build's login is set against the mean
# of a time taken just before its run and one just after it; the peers'
# against the one taken at the start.
bcrypt_now() {
  local cpu
  for cpu in $(cpu_list "$SERVER_CPUS"); do
    (cd "$peers" && taskset -c "$cpu" bcrypt-c/bcrypt_time 20 2>/dev/null || true) &
  done | sed -nE "s/.*compare ([0-9.]+) ms.*/\1/p" | awk '{s += $1; n++} END {if (n) printf "%.2f\n", s / n}'
}
bcrypt_ms=$(bcrypt_now)

# One server: start it pinned, wait, run the harness REPS times, stop it.
bench_one() {  # name port seed-function command...
  local name=$1 port=$2 seed=$3
  shift 3
  local log=$results/$name.log
  (cd "$peers" && exec taskset -c "$SERVER_CPUS" "$@") >"$log" 2>&1 &
  server_pid=$!
  if ! wait_up "http://127.0.0.1:$port" "$server_pid"; then
    echo "compare.sh: $name did not start: $(tail -3 "$log" | tr '\n' ' ')" >&2
    stop_pid "$server_pid"
    return 0
  fi
  [[ $seed == - ]] || $seed
  echo "# $name rss_kb(idle)=$(rss_kb "$server_pid")" >>"$raw"
  for rep in $(seq 1 "$REPS"); do
    if [[ $name == ceiling ]]; then
      (cd "$peers" && NO_LOGIN=1 SCENARIOS=meta ./bench.sh "http://127.0.0.1:$port" "$name rep$rep") | tee -a "$raw"
    else
      (cd "$peers" && ./bench.sh "http://127.0.0.1:$port" "$name rep$rep") | tee -a "$raw"
    fi
  done
  echo "# $name rss_kb(after)=$(rss_kb "$server_pid")" >>"$raw"
  stop_pid "$server_pid"
  sleep 1
}

keyvane_db=
seed_keyvane() { bench_seed_user "$keyvane_db" "$token_tool" "$EMAIL" "$PASSWORD"; }

echo "# compare.sh $(date -u +%FT%TZ) nproc=$(nproc) cpu=\"$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- |
  sed 's/^ //')\" server cpus=$SERVER_CPUS wrk cpus=$WRK_CPUS reps=$REPS logs=$LOG_TO loadavg=\"$(cut -d' ' -f1-3 /proc/loadavg)\"" |
  tee -a "$raw"

for peer in $PEERS; do
  db=$work/$peer.db
  case $peer in
    node-single | node-cluster2 | node-single-cache | node-cluster2-cache)
      workers=0 cache=0
      [[ $peer == node-cluster2* ]] && workers=2
      [[ $peer == *-cache ]] && cache=1
      (cd "$peers" && node node/seed.js "$db" "$EMAIL" "$PASSWORD" >/dev/null)
      bench_one "$peer" 18081 - env PORT=18081 DB="$db" WORKERS=$workers GQL_CACHE=$cache node node/server.js ;;
    go)
      (cd "$peers" && go/authpeer seed "$db" "$EMAIL" "$PASSWORD" >/dev/null)
      bench_one go 18082 - go/authpeer serve -addr 127.0.0.1:18082 -db "$db" ;;
    ceiling)
      mkdir -p "$peers/ceiling/run"
      bench_one ceiling 18090 - nginx -p "$peers/ceiling/" -c "$peers/ceiling/nginx.conf" ;;
    *) echo "compare.sh: unknown peer $peer" >&2 ;;
  esac
done

for entry in $KEYVANE_BINARIES; do
  label=${entry%%=*}
  spec=${entry#*=}
  jwt_type=HS256
  if [[ $spec == *@* ]]; then jwt_type=${spec##*@}; spec=${spec%@*}; fi
  binary=$(realpath "$spec")
  token_tool=$(bench_token_tool "$binary")
  home=$(mktemp -d "$work/$label.XXXX")
  bench_home "$home"
  keyvane_db=$home/keyvane.db
  redirect='>"$0.out" 2>"$0.err"'
  [[ $LOG_TO == pipe ]] && redirect='> >(cat >"$0.out") 2> >(cat >"$0.err")'
  echo "# $label bcrypt_ms=$(bcrypt_now)" >>"$raw"
  # The peers have no rate limits: neither has Keyvane here (a login burst from one address).
  bench_one "$label" 18083 seed_keyvane env -i PATH="$PATH" ENV=production ADMIN_SECRET=bench JWT_SECRET=bench \
    JWT_TYPE="$jwt_type" RATE_LIMITS=off \
    DATABASE_TYPE=sqlit DATABASE_URL="$keyvane_db" PORT=18083 ALLOWED_ORIGINS=http://localhost \
    KEYVANE_URL=http://localhost bash -c "cd '$home' && eval exec '$binary' $redirect" "$home/log"
  echo "# $label bcrypt_ms=$(bcrypt_now)" >>"$raw"
done

echo
python3 - "$raw" "$bcrypt_ms" "$KEYVANE_BINARIES" "$server_cores" <<'PY'
import re, statistics, sys
raw, bcrypt_ms, builds = sys.argv[1], sys.argv[2], list(dict.fromkeys(b.split("=")[0] for b in sys.argv[3].split()))
cores = int(sys.argv[4])
line = re.compile(r"^RESULT (\S+) rep\d+ scenario=(\w+) .*?rps=([\d.]+) p50=([\d.]+)ms p99=([\d.]+)ms "
                  r"non2xx=(\d+) bad=(\S+) sockerr=(\d+)")
runs, rss, bcrypt_of = {}, {}, {}
for text in open(raw):
    m = line.match(text)
    if m:
        runs.setdefault((m[1], m[2]), []).append((float(m[3]), float(m[5]), int(m[6]) + int(m[8]) + (int(m[7]) if m[7].isdigit() else 0)))
    r = re.match(r"^# (\S+) rss_kb\((\w+)\)=(\d+)", text)
    if r:
        rss[(r[1], r[2])] = int(r[3]) / 1024
    r = re.match(r"^# (\S+) bcrypt_ms=([\d.]+)", text)
    if r:
        bcrypt_of.setdefault(r[1], []).append(float(r[2]))
med = lambda xs: statistics.median(xs) if xs else None
def cell(server, sc):
    xs = runs.get((server, sc))
    if not xs:
        return None
    return med([x[0] for x in xs]), med([x[1] for x in xs]), sum(x[2] for x in xs)
servers = []
for (server, _sc) in runs:
    if server not in servers:
        servers.append(server)
peers = [s for s in servers if s not in builds and s != "ceiling"]
ceiling = cell("ceiling", "meta")
print("| request | " + " | ".join(servers) + " | " + " | ".join(f"{b} / best peer | {b} / ceiling" for b in builds) + " |")
print("|---" * (1 + len(servers) + 2 * len(builds)) + "|")
for sc in ["meta", "token", "profile", "login"]:
    cells = []
    for s in servers:
        c = cell(s, sc)
        cells.append("" if not c else f"{c[0]:,.0f}/s p99 {c[1]:.2f} ms" + (f" ({c[2]} errors)" if c[2] else ""))
    best = max((cell(p, sc) for p in peers if cell(p, sc)), default=None, key=lambda c: c[0])
    for b in builds:
        c = cell(b, sc)
        cells.append(f"{c[0] / best[0]:.2f}x" if c and best else "")
        ms = statistics.mean(bcrypt_of[b]) if b in bcrypt_of else (float(bcrypt_ms) if bcrypt_ms else None)
        if sc == "login" and c and ms:
            cells.append(f"{c[0] / (cores * 1000 / ms):.0%} of bcrypt ceiling ({cores * 1000 / ms:.1f}/s)")
        else:
            cells.append(f"{c[0] / ceiling[0]:.0%}" if c and ceiling else "")
    print(f"| {sc} | " + " | ".join(cells) + " |")
print()
print("resident memory, MB (idle / after): " + ", ".join(
    f"{s} {rss.get((s, 'idle'), 0):.1f} / {rss.get((s, 'after'), 0):.1f}" for s in servers if s != "ceiling"))
if bcrypt_ms:
    print(f"bcrypt cost 10, one comparison with all {cores} server cores comparing: {bcrypt_ms} ms at the start "
          f"({cores}-core ceiling {cores * 1000 / float(bcrypt_ms):.1f} logins/s)"
          + "".join(f", {b} " + " and ".join(f"{m:.2f}" for m in ms) + " ms before and after its run"
                    for b, ms in bcrypt_of.items()))
PY
