#!/usr/bin/env bash
# Keyvane grown past one server: 1, 2, then 3 instances behind nginx, on one
# PostgreSQL and one Redis, all started here on loopback, each pinned to CPUs
# of its own. Every step adds one instance (the ones before keep running, on
# the same database) and puts a fresh nginx in front of all of them; the shared
# harness then runs meta, token and profile through nginx with 64 keep-alive
# connections per instance. The harness logs in once per run through nginx,
# so the token it loads with is checked on every instance, from Redis.
# Prints one table: requests a second and p99 per step, what each added
# instance brought, and the throughput against linear growth from the first
# step; and one of the CPUs each part kept busy, which shows what limits a step.
#
#   bench/scale.sh                          # builds build/keyvane first
#   SKIP_BUILD=1 COUNTS="1 2" SCENARIOS="token" bench/scale.sh
#   INSTANCE_CPUS="0 1 2" NGINX_CPUS=3 WRK_CPUS=4 PG_CPUS=5 REDIS_CPUS=6 bench/scale.sh
#
# Settings (environment):
#   KEYVANE_BINARY  the build to run (default build/keyvane)
#   PEERS_DIR       where the harness (bench.sh, wrk/gql.lua) comes from (default ../shared/peers)
#   COUNTS          how many instances each step runs (default "1 2 3", rising)
#   SCENARIOS       of the harness (default "meta token profile"; login measures bcrypt on every instance)
#   INSTANCE_CPUS   one CPU list per instance, in order (default "0-1 2-3 4-5")
#   NGINX_CPUS (6-8; one nginx worker per CPU), WRK_CPUS (9-10), PG_CPUS (11-12), REDIS_CPUS (13)
#   CONNS           keep-alive connections per instance (64); LOGIN_CONNS likewise (16)
#   REPS (1; the median is shown), DURATION (10, at most 10)
#   KEEP            a directory to keep the raw RESULT lines and the servers' logs in
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
source "$repo/bench/lib.sh"

peers_src=${PEERS_DIR:-$repo/../shared/peers}
binary=${KEYVANE_BINARY:-$repo/build/keyvane}
COUNTS=${COUNTS:-1 2 3}
SCENARIOS=${SCENARIOS:-meta token profile}
read -ra instance_cpus <<<"${INSTANCE_CPUS:-0-1 2-3 4-5}"
NGINX_CPUS=${NGINX_CPUS:-6-8}
WRK_CPUS=${WRK_CPUS:-9-10}
PG_CPUS=${PG_CPUS:-11-12}
REDIS_CPUS=${REDIS_CPUS:-13}
CONNS=${CONNS:-64}
LOGIN_CONNS=${LOGIN_CONNS:-16}
REPS=${REPS:-1}
EMAIL=bench@example.com
PASSWORD='S3cret-pass!'
export EMAIL PASSWORD WRK_CPUS SCENARIOS DURATION=${DURATION:-10}

read -ra counts <<<"$COUNTS"
most=${counts[-1]}
((most <= ${#instance_cpus[@]})) || {
  echo "scale.sh: $most instances need $most CPU lists in INSTANCE_CPUS" >&2
  exit 2
}
if [[ ${SKIP_BUILD:-0} != 1 ]]; then
  [[ -d build/CMakeFiles ]] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYVANE_BUILD_TESTS=ON
  cmake --build build -j4 --target keyvane keyvane-token-tool
fi
binary=$(realpath "$binary")
token_tool=$(bench_token_tool "$binary")
for tool in wrk nginx psql redis-server; do
  command -v "$tool" >/dev/null || { echo "scale.sh: $tool is missing (scripts/install.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
# PostgreSQL's data lives where its own user can reach it (this may run as root).
stores=$(mktemp -d)
results=${KEEP:-$work}
mkdir -p "$results"
raw=$results/raw.txt
: >"$raw"
pids=()
nginx_pid=
cleanup() {
  local pid
  [[ -n $nginx_pid ]] && bench_stop "$nginx_pid"
  for pid in "${pids[@]}"; do bench_stop "$pid"; done
  bench_stores_stop "$stores"
  rm -rf "$stores"
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

[[ -f $peers_src/bench.sh ]] || { echo "scale.sh: no harness at $peers_src (set PEERS_DIR)" >&2; exit 1; }
mkdir -p "$work/harness"
cp -r "$peers_src/bench.sh" "$peers_src/wrk" "$work/harness/"

bench_stores "$stores" "$PG_CPUS" "$REDIS_CPUS"

# The CPUs of a taskset list ("6-8", "0,2,4-5"), one a line.
cpu_list() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
nginx_workers=$(cpu_list "$NGINX_CPUS" | wc -l)
wrk_threads=$(cpu_list "$WRK_CPUS" | wc -l)

# The proxy: round robin over the instances, with kept-alive connections to
# them, as a production load balancer in front of Keyvane would run.
nginx_conf() {  # upstream ports...
  local port user=
  # Its workers would otherwise drop to "nobody", who cannot enter this script's directories.
  [[ $(id -u) == 0 ]] && user="user root;"
  cat <<CONF
$user
worker_processes $nginx_workers;
daemon off;
pid nginx.pid;
error_log error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path body;
  proxy_temp_path proxy;
  fastcgi_temp_path fastcgi;
  uwsgi_temp_path uwsgi;
  scgi_temp_path scgi;
  keepalive_requests 1000000;
  keepalive_timeout 65s;
  upstream keyvane {
$(for port in "$@"; do echo "    server 127.0.0.1:$port;"; done)
    keepalive 512;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:@PORT@;
    location = /.bench-id { return 200 "@ID@"; }
    location / {
      proxy_pass http://keyvane;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }
  }
}
CONF
}

echo "# scale.sh $(date -u +%FT%TZ) nproc=$(nproc) cpu=\"$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- |
  sed 's/^ //')\" instance cpus=\"${instance_cpus[*]:0:$most}\" nginx cpus=$NGINX_CPUS wrk cpus=$WRK_CPUS" \
  "postgres cpus=$PG_CPUS redis cpus=$REDIS_CPUS reps=$REPS loadavg=\"$(cut -d' ' -f1-3 /proc/loadavg)\"" | tee -a "$raw"

# Where the time goes: CPU ticks of a process, its live children, and the
# children it has reaped (PostgreSQL's backends, nginx's workers).
ticks() {
  local pid kid
  for pid in "$@"; do
    cat "/proc/$pid/stat" 2>/dev/null || true
    for kid in $(pgrep -P "$pid" || true); do cat "/proc/$kid/stat" 2>/dev/null || true; done
  done | sed 's/.*) //' | awk '{ t += $12 + $13 + $14 + $15 } END { print t + 0 }'
}
hz=$(getconf CLK_TCK)
pg_pid=$(head -1 "$stores/postgres/pg/postmaster.pid")
redis_pid=$(<"$stores/redis/redis/pid")
# busy LIST: CPU ticks the CPUs of LIST spent on anything (every process of
# the machine, and time the host took for others), from /proc/stat.
busy() {
  local cpus
  cpus=" $(cpu_list "$1" | tr '\n' ' ')"
  awk -v cpus="$cpus" '$1 ~ /^cpu[0-9]/ && index(cpus, " " substr($1, 4) " ") { t += $2 + $3 + $4 + $7 + $8 + $9 }
    END { print t + 0 }' /proc/stat
}
# cpu_share LABEL INSTANCES: the CPUs each part kept busy while the load ran,
# sampled from one second into the run to half a second before its end, and
# how busy the CPUs it is pinned to were in all.
cpu_share() {
  local a b t0 t1 keyvane_cpus
  keyvane_cpus=$(IFS=,; echo "${instance_cpus[*]:0:$2}")
  snapshot() {
    echo "$(ticks "${pids[@]}") $(ticks "$nginx_pid") $(ticks "$pg_pid") $(ticks "$redis_pid")" \
      "$(busy "$keyvane_cpus") $(busy "$NGINX_CPUS") $(busy "$PG_CPUS") $(busy "$REDIS_CPUS")"
  }
  sleep 1
  t0=$(date +%s.%N)
  a=$(snapshot)
  sleep "$(awk -v d="$DURATION" 'BEGIN { print d - 1.5 }')"
  t1=$(date +%s.%N)
  b=$(snapshot)
  awk -v a="$a" -v b="$b" -v t="$(awk -v x="$t0" -v y="$t1" 'BEGIN { print y - x }')" -v hz="$hz" -v label="$1" '
    BEGIN { split(a, x); split(b, y); printf "CPU %s", label
      for (i = 1; i <= 8; i++) printf " %.2f", (y[i] - x[i]) / hz / t
      print "" }'
}

ports=()
for ((n = 1; n <= most; n++)); do
  home=$work/instance$n
  bench_home "$home"
  # The load comes from one address (nginx): no rate limits, as in bench/compare.sh.
  bench_start --cpus "${instance_cpus[n - 1]}" "$home" "$binary" RATE_LIMITS=off \
    DATABASE_TYPE=postgres DATABASE_URL="$bench_pg_url" REDIS_URL="$bench_redis_url"
  pids+=("$bench_pid")
  ports+=("$bench_port")
  ((n > 1)) || bench_seed_user "$bench_pg_url" "$token_tool" "$EMAIL" "$PASSWORD"
  [[ " ${counts[*]} " == *" $n "* ]] || continue
  bench_nginx --cpus "$NGINX_CPUS" "$work/nginx$n" "$(nginx_conf "${ports[@]}")"
  nginx_pid=$bench_nginx_pid
  for rep in $(seq 1 "$REPS"); do
    for scenario in $SCENARIOS; do
      cpu_share "x$n $scenario" "$n" >>"$raw" &
      sampler=$!
      (cd "$work/harness" && SCENARIOS=$scenario CONNS=$((CONNS * n)) LOGIN_CONNS=$((LOGIN_CONNS * n)) \
        THREADS=$wrk_threads ./bench.sh "http://127.0.0.1:$bench_nginx_port" "x$n rep$rep") | tee -a "$raw"
      wait "$sampler"
    done
  done
  bench_stop "$nginx_pid"
  nginx_pid=
done
for ((n = 1; n <= most; n++)); do cp "$work/instance$n/err.log" "$results/instance$n.log"; done

echo
python3 - "$raw" "$SCENARIOS" \
  "Keyvane $(cpu_list "${instance_cpus[*]:0:$most}" | wc -l), nginx $nginx_workers, PostgreSQL $(cpu_list "$PG_CPUS" | wc -l), Redis $(cpu_list "$REDIS_CPUS" | wc -l)" \
  "$wrk_threads" <<'PY'
import re, statistics, sys
raw, scenarios = sys.argv[1], sys.argv[2].split()
line = re.compile(r"^RESULT x(\d+) rep\d+ scenario=(\w+) .*?rps=([\d.]+) p50=([\d.]+)ms p99=([\d.]+)ms "
                  r"non2xx=(\d+) bad=(\S+) sockerr=(\d+)")
runs = {}
for text in open(raw):
    m = line.match(text)
    if m:
        errors = int(m[6]) + int(m[8]) + (int(m[7]) if m[7].isdigit() else 0)
        runs.setdefault((int(m[1]), m[2]), []).append((float(m[3]), float(m[5]), errors))
def cell(n, sc):
    xs = runs.get((n, sc))
    if not xs:
        return None
    return statistics.median(x[0] for x in xs), statistics.median(x[1] for x in xs), sum(x[2] for x in xs)
steps = sorted({n for n, _ in runs})
print("| instances | " + " | ".join(scenarios) + " |")
print("|---" * (1 + len(scenarios)) + "|")
for i, n in enumerate(steps):
    cells = []
    for sc in scenarios:
        c, first = cell(n, sc), cell(steps[0], sc)
        if not c:
            cells.append("")
            continue
        text = f"{c[0]:,.0f}/s p99 {c[1]:.2f} ms" + (f" ({c[2]} errors)" if c[2] else "")
        if i and cell(steps[i - 1], sc):
            before, added = cell(steps[i - 1], sc), n - steps[i - 1]
            text += f"; {(c[0] - before[0]) / added:+,.0f}/s per added instance"
            if first:
                text += f", {c[0] / (first[0] * n / steps[0]):.0%} of linear"
        cells.append(text)
    print(f"| {n} | " + " | ".join(cells) + " |")

shares = {}
for text in open(raw):
    m = re.match(r"^CPU x(\d+) (\w+)((?: [\d.]+){8})$", text.strip())
    if m:
        shares.setdefault((int(m[1]), m[2]), []).append([float(v) for v in m[3].split()])
if shares:
    print()
    print(f"CPUs kept busy under the load, and in brackets how busy the CPUs it is pinned to were with "
          f"everything on them (of {sys.argv[3]}; wrk has {sys.argv[4]}):")
    print()
    print("| instances | request | Keyvane, all instances | nginx | PostgreSQL | Redis |")
    print("|---|---|---|---|---|---|")
    for (n, sc), xs in sorted(shares.items(), key=lambda kv: (kv[0][0], scenarios.index(kv[0][1]))):
        m = [statistics.median(x[i] for x in xs) for i in range(8)]
        print(f"| {n} | {sc} | " + " | ".join(f"{m[i]:.2f} ({m[i + 4]:.2f})" for i in range(4)) + " |")
PY
