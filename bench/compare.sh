#!/usr/bin/env bash
# Keyvane beside the shared peer servers, in one run on this machine, with the
# shared harness (wrk, 64 keep-alive connections, 16 for login): every server
# pinned to SERVER_CPUS, wrk to WRK_CPUS. Each Keyvane build runs on SQLite
# with its sessions in memory, and on PostgreSQL with its sessions in Redis
# (the row LABEL-pg-redis; both started here on loopback, each on CPUs of its
# own, fresh for each row). Prints one table of requests a second and p99 per
# server, and one of ratios: to the best peer, to the nginx ceiling, of the
# PostgreSQL + Redis row to the SQLite row of the same build, and of each
# build to the baseline.
#
#   bench/compare.sh                          # builds build/keyvane first
#   SKIP_BUILD=1 REPS=3 bench/compare.sh
#   KEYVANE_BASELINE=/path/to/old/keyvane ROUNDS=2 bench/compare.sh
#   KEYVANE_BINARIES="before=build-old/keyvane after=build/keyvane" STORES=sqlite bench/compare.sh
#
# Settings (environment):
#   PEERS_DIR    the shared peers (default ../shared/peers beside the repository);
#                copied to build/peers and set up there (setup.sh installs with
#                apt-get and npm, so the first run needs root and the network)
#   PEERS        which peers (default "node-single node-cluster2 node-single-cache node-cluster2-cache go ceiling";
#                empty: none; the -cache variants keep parsed and validated documents, as Keyvane does)
#   KEYVANE_BINARIES  "label=path ..." of Keyvane builds to compare (default keyvane=build/keyvane);
#                "label=path@ES256" runs that build with that JWT_TYPE (default HS256);
#                a label given more than once is run that often, in the order given (A B A B
#                pairs an A/B comparison on a noisy machine), and its median shown
#   KEYVANE_BASELINE  path of another Keyvane build (its PostgreSQL back end beside it), run
#                first as keyvane-baseline (on every store): each build's ratio to it is shown
#   STORES       "sqlite pg-redis" (default): the stores each build runs on
#   ROUNDS       how often the Keyvane rows are run in turn (default 1; 2 runs baseline, builds,
#                baseline, builds, so that a drift of the host falls on both), medians shown
#   SERVER_CPUS (0-1), WRK_CPUS (2-3), PG_CPUS (4-5), REDIS_CPUS (6), REPS (1), DURATION (10, at most 10)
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
PG_CPUS=${PG_CPUS:-4-5}
REDIS_CPUS=${REDIS_CPUS:-6}
REPS=${REPS:-1}
PEERS=${PEERS-node-single node-cluster2 node-single-cache node-cluster2-cache go ceiling}
KEYVANE_BINARIES=${KEYVANE_BINARIES:-keyvane=$repo/build/keyvane}
STORES=${STORES:-sqlite pg-redis}
LOG_TO=${LOG_TO:-file}
EMAIL=bench@example.com
PASSWORD='S3cret-pass!'
export EMAIL PASSWORD WRK_CPUS DURATION=${DURATION:-10}
baseline_label=keyvane-baseline
builds=()
read -ra more <<<"$KEYVANE_BINARIES"
for _ in $(seq 1 "${ROUNDS:-1}"); do
  [[ -n ${KEYVANE_BASELINE:-} ]] && builds+=("$baseline_label=$KEYVANE_BASELINE")
  builds+=("${more[@]}")
done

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
# PostgreSQL's data lives where its own user can reach it (this may run as root).
stores=$(mktemp -d)
chmod 755 "$stores"
results=${KEEP:-$work}
mkdir -p "$results"
raw=$results/raw.txt
: >"$raw"
server_pid=
store_dir=
cleanup() {
  [[ -n $server_pid ]] && bench_stop "$server_pid"
  [[ -n $store_dir ]] && bench_stores_stop "$store_dir"
  rm -rf "$stores"
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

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
# moves with its load, so each Keyvane row's login is set against the mean
# of a time taken just before its run and one just after it; the peers'
# against the one taken at the start.
bcrypt_now() {
  local cpu
  for cpu in $(cpu_list "$SERVER_CPUS"); do
    (cd "$peers" && { taskset -c "$cpu" bcrypt-c/bcrypt_time 20 2>/dev/null || true; }) &
  done | sed -nE "s/.*compare ([0-9.]+) ms.*/\1/p" | awk '{s += $1; n++} END {if (n) printf "%.2f\n", s / n}'
}
bcrypt_ms=$(bcrypt_now)

# measure NAME URL: the harness REPS times against the server server_pid at URL.
measure() {
  local name=$1 url=$2 rep
  echo "# $name rss_kb(idle)=$(rss_kb "$server_pid")" >>"$raw"
  for rep in $(seq 1 "$REPS"); do
    if [[ $name == ceiling ]]; then
      (cd "$peers" && NO_LOGIN=1 SCENARIOS=meta ./bench.sh "$url" "$name rep$rep") | tee -a "$raw"
    else
      (cd "$peers" && ./bench.sh "$url" "$name rep$rep") | tee -a "$raw"
    fi
  done
  echo "# $name rss_kb(after)=$(rss_kb "$server_pid")" >>"$raw"
  bench_stop "$server_pid"
  server_pid=
  sleep 1
}

# run_peer NAME COMMAND...: a peer started pinned on port 0 (the kernel's pick,
# read back from the kernel), measured and stopped.
run_peer() {
  local name=$1 port=
  shift
  (cd "$peers" && exec taskset -c "$SERVER_CPUS" "$@") >"$results/$name.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 150); do
    kill -0 "$server_pid" 2>/dev/null || break
    [[ -n $port ]] || port=$(bench_listening_port "$server_pid")
    if [[ -n $port ]] && curl -s -o /dev/null --max-time 1 -X POST "http://127.0.0.1:$port/graphql" \
      -H 'Content-Type: application/json' -d '{"query":"{meta{version}}"}'; then
      measure "$name" "http://127.0.0.1:$port"
      return 0
    fi
    sleep 0.1
  done
  echo "compare.sh: $name did not start: $(tail -3 "$results/$name.log" | tr '\n' ' ')" >&2
  bench_stop "$server_pid"
  server_pid=
}

# The ceiling: the peers' nginx answering a constant meta, on a port of its own.
run_ceiling() {
  local dir=$work/ceiling conf
  mkdir -p "$dir/run"
  conf=$(sed -E 's|^( *)listen 127\.0\.0\.1:[0-9]+;|\1listen 127.0.0.1:@PORT@;\n\1location = /.bench-id { return 200 "@ID@"; }|' \
    "$peers/ceiling/nginx.conf")
  if bench_nginx --cpus "$SERVER_CPUS" "$dir" "$conf"; then
    server_pid=$bench_nginx_pid
    measure ceiling "http://127.0.0.1:$bench_nginx_port"
  fi
  cp "$dir/stderr.log" "$results/ceiling.log" 2>/dev/null || true
}

echo "# compare.sh $(date -u +%FT%TZ) nproc=$(nproc) cpu=\"$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- |
  sed 's/^ //')\" server cpus=$SERVER_CPUS wrk cpus=$WRK_CPUS postgres cpus=$PG_CPUS redis cpus=$REDIS_CPUS" \
  "reps=$REPS logs=$LOG_TO loadavg=\"$(cut -d' ' -f1-3 /proc/loadavg)\"" | tee -a "$raw"

for peer in $PEERS; do
  db=$work/$peer.db
  case $peer in
    node-single | node-cluster2 | node-single-cache | node-cluster2-cache)
      workers=0 cache=0
      [[ $peer == node-cluster2* ]] && workers=2
      [[ $peer == *-cache ]] && cache=1
      (cd "$peers" && node node/seed.js "$db" "$EMAIL" "$PASSWORD" >/dev/null)
      run_peer "$peer" env PORT=0 DB="$db" WORKERS=$workers GQL_CACHE=$cache node node/server.js ;;
    go)
      (cd "$peers" && go/authpeer seed "$db" "$EMAIL" "$PASSWORD" >/dev/null)
      run_peer go go/authpeer serve -addr 127.0.0.1:0 -db "$db" ;;
    ceiling) run_ceiling ;;
    *) echo "compare.sh: unknown peer $peer" >&2 ;;
  esac
done

rows=()
for entry in "${builds[@]}"; do
  label=${entry%%=*}
  spec=${entry#*=}
  jwt_type=HS256
  if [[ $spec == *@* ]]; then jwt_type=${spec##*@}; spec=${spec%@*}; fi
  binary=$(realpath "$spec")
  token_tool=$(bench_token_tool "$binary")
  for store in $STORES; do
    name=$label
    # The peers have no rate limits: neither has Keyvane here (a login burst from one address).
    settings=(JWT_TYPE="$jwt_type" RATE_LIMITS=off)
    home=$(mktemp -d "$work/$label.XXXX")
    bench_home "$home"
    database=$home/keyvane.db
    case $store in
      sqlite) ;;
      pg-redis)
        name=$label-pg-redis
        store_dir=$(mktemp -d "$stores/$name.XXXX")
        bench_stores "$store_dir" "$PG_CPUS" "$REDIS_CPUS" || exit 1
        database=$bench_pg_url
        settings+=(DATABASE_TYPE=postgres DATABASE_URL="$bench_pg_url" REDIS_URL="$bench_redis_url") ;;
      *) echo "compare.sh: unknown store $store (sqlite or pg-redis)" >&2; exit 2 ;;
    esac
    rows+=("$name:$label:$store")
    echo "# $name bcrypt_ms=$(bcrypt_now)" >>"$raw"
    if bench_start --cpus "$SERVER_CPUS" --log "$LOG_TO" "$home" "$binary" "${settings[@]}"; then
      server_pid=$bench_pid
      bench_seed_user "$database" "$token_tool" "$EMAIL" "$PASSWORD"
      measure "$name" "$bench_url"
    fi
    cp "$home/err.log" "$results/$name.log" 2>/dev/null || true
    if [[ -n $store_dir ]]; then
      bench_stores_stop "$store_dir"
      store_dir=
    fi
    echo "# $name bcrypt_ms=$(bcrypt_now)" >>"$raw"
  done
done

echo
python3 - "$raw" "$bcrypt_ms" "$server_cores" "$baseline_label" "${rows[@]}" <<'PY'
import re, statistics, sys
raw, bcrypt_ms, cores, baseline = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
keyvane = {}  # row name -> (build label, store), in the order run
for row in sys.argv[5:]:
    name, label, store = row.split(":")
    keyvane[name] = (label, store)
line = re.compile(r"^RESULT (\S+) rep\d+ scenario=(\w+) .*?rps=([\d.]+) p50=([\d.]+)ms p99=([\d.]+)ms "
                  r"non2xx=(\d+) bad=(\S+) sockerr=(\d+)")
runs, rss, bcrypt_of, servers = {}, {}, {}, []
for text in open(raw):
    m = line.match(text)
    if m:
        runs.setdefault((m[1], m[2]), []).append((float(m[3]), float(m[5]), int(m[6]) + int(m[8]) + (int(m[7]) if m[7].isdigit() else 0)))
        if m[1] not in servers:
            servers.append(m[1])
    r = re.match(r"^# (\S+) rss_kb\((\w+)\)=(\d+)", text)
    if r:
        rss.setdefault((r[1], r[2]), []).append(int(r[3]) / 1024)
    r = re.match(r"^# (\S+) bcrypt_ms=([\d.]+)", text)
    if r:
        bcrypt_of.setdefault(r[1], []).append(float(r[2]))
med = lambda xs: statistics.median(xs) if xs else None
def cell(server, sc):
    xs = runs.get((server, sc))
    if not xs:
        return None
    return med([x[0] for x in xs]), med([x[1] for x in xs]), sum(x[2] for x in xs)
scenarios = ["meta", "token", "profile", "login"]
print("| server | " + " | ".join(scenarios) + " | memory, MB (idle / after) |")
print("|---" * (2 + len(scenarios)) + "|")
for s in servers:
    cells = []
    for sc in scenarios:
        c = cell(s, sc)
        cells.append("" if not c else f"{c[0]:,.0f}/s p99 {c[1]:.2f} ms" + (f" ({c[2]} errors)" if c[2] else ""))
    memory = "" if s == "ceiling" else f"{med(rss.get((s, 'idle'), [0])):.1f} / {med(rss.get((s, 'after'), [0])):.1f}"
    print(f"| {'nginx ceiling' if s == 'ceiling' else s} | " + " | ".join(cells) + f" | {memory} |")

peers = [s for s in servers if s not in keyvane and s != "ceiling"]
ceiling = cell("ceiling", "meta")
def ratio_row(title, value):
    cells = [value(sc) for sc in scenarios]
    if any(cells):
        print(f"| {title} | " + " | ".join(c or "" for c in cells) + " |")
def vs(a, b, form="{:.2f}x"):
    return lambda sc: form.format(cell(a, sc)[0] / cell(b, sc)[0]) if cell(a, sc) and cell(b, sc) else None
def vs_peer(k):
    def value(sc):
        best = max((cell(p, sc) for p in peers if cell(p, sc)), default=None, key=lambda c: c[0])
        return f"{cell(k, sc)[0] / best[0]:.2f}x" if cell(k, sc) and best else None
    return value
def vs_ceiling(k):
    def value(sc):
        c = cell(k, sc)
        if not c:
            return None
        if sc == "login":
            ms = statistics.mean(bcrypt_of[k]) if k in bcrypt_of else (float(bcrypt_ms) if bcrypt_ms else None)
            return f"{c[0] / (cores * 1000 / ms):.0%} of bcrypt ceiling ({cores * 1000 / ms:.1f}/s)" if ms else None
        return f"{c[0] / ceiling[0]:.0%}" if ceiling else None
    return value
print()
print("| ratio | " + " | ".join(scenarios) + " |")
print("|---" * (1 + len(scenarios)) + "|")
for k, (label, store) in keyvane.items():
    ratio_row(f"{k} / best peer", vs_peer(k))
    ratio_row(f"{k} / ceiling", vs_ceiling(k))
    sqlite = next((n for n, ls in keyvane.items() if ls == (label, "sqlite")), None)
    if store != "sqlite" and sqlite:
        ratio_row(f"{k} / {sqlite}", vs(k, sqlite, "{:.0%}"))
    base = next((n for n, ls in keyvane.items() if ls == (baseline, store)), None)
    if label != baseline and base:
        ratio_row(f"{k} / {base}", vs(k, base))
if bcrypt_ms:
    print()
    print(f"bcrypt cost 10, one comparison with all {cores} server cores comparing: {bcrypt_ms} ms at the start "
          f"({cores}-core ceiling {cores * 1000 / float(bcrypt_ms):.1f} logins/s)"
          + "".join(f", {b} " + " and ".join(f"{m:.2f}" for m in ms) + " ms around its run"
                    for b, ms in bcrypt_of.items()))
PY
