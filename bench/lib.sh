# shellcheck shell=bash disable=SC2034,SC2154  # sourced: $repo comes from the script, the results go to it
# Pieces the benchmark scripts share: sourced, not run. Expects $repo, the
# repository's root.

# bench_token_tool BINARY: keyvane-token-tool of the build BINARY belongs to
# (build/keyvane or build/bench/alloc/...), else the one of build/.
bench_token_tool() {
  local dir tool
  dir=$(dirname "$1")
  for tool in "$dir/tests/helpers/keyvane-token-tool" "$dir/../../tests/helpers/keyvane-token-tool"; do
    [[ -x $tool ]] && { echo "$tool"; return; }
  done
  echo "$repo/build/tests/helpers/keyvane-token-tool"
}

# bench_home DIR: a directory a server can start in (the templates, an empty app/build).
bench_home() {
  mkdir -p "$1/app/build"
  cp -r "$repo/templates" "$1/"
}

# bench_start [--cpus LIST] [--wrap "COMMAND"] [--log file|pipe|null] [--wait SECONDS] HOME BINARY [NAME=value ...]
#
# Starts BINARY in HOME (made with bench_home) as a production server on
# loopback: a clean environment with ADMIN_SECRET and JWT_SECRET "bench",
# origins and URL http://localhost, a SQLite file HOME/keyvane.db, and the
# NAME=value settings given, which come last and so override these. The port
# is the system's pick (PORT=0), read back from HOME/port once the server
# listens. Waits until it answers a meta query, then sets bench_pid,
# bench_port and bench_url (http://127.0.0.1:PORT); returns 1 (with the last
# lines of its log on stderr) if the server ended or did not answer in time.
#   --cpus  pins the server to those CPUs (taskset list); default unpinned
#   --wrap  a command the binary runs under, such as "valgrind --tool=callgrind"
#   --log   file (default): stdout to HOME/out.log and stderr to HOME/err.log;
#           pipe: the same files, through cat (as under journald or a container
#           runtime); null: stdout to /dev/null, as a production request log on a
#           file costs next to nothing
#   --wait  seconds to wait for the first answer (default 30)
bench_start() {
  local cpus='' wrap='' log=file wait=30
  while [[ $1 == --* ]]; do
    case $1 in
      --cpus) cpus=$2 ;;
      --wrap) wrap=$2 ;;
      --log) log=$2 ;;
      --wait) wait=$2 ;;
      *) echo "bench_start: unknown option $1" >&2; return 2 ;;
    esac
    shift 2
  done
  local home=$1 binary
  binary=$(realpath "$2")
  shift 2
  local -a launch=(env -i PATH="$PATH" ENV=production ADMIN_SECRET=bench JWT_SECRET=bench
    ALLOWED_ORIGINS=http://localhost KEYVANE_URL=http://localhost DATABASE_TYPE=sqlit
    DATABASE_URL="$home/keyvane.db" "$@" PORT=0 PORT_FILE="$home/port")
  [[ -n $cpus ]] && launch=(taskset -c "$cpus" "${launch[@]}")
  # shellcheck disable=SC2206  # the wrapper's words are meant to split
  [[ -n $wrap ]] && launch+=($wrap)
  launch+=("$binary")
  rm -f "$home/port"
  case $log in
    file) (cd "$home" && exec "${launch[@]}" >"$home/out.log" 2>"$home/err.log") & ;;
    pipe) (cd "$home" && exec "${launch[@]}" > >(cat >"$home/out.log") 2> >(cat >"$home/err.log")) & ;;
    null) (cd "$home" && exec "${launch[@]}" >/dev/null 2>"$home/err.log") & ;;
    *) echo "bench_start: --log file, pipe or null, not $log" >&2; return 2 ;;
  esac
  bench_pid=$!
  local tries=$((wait * 10))
  bench_port=
  while ((tries-- > 0)); do
    kill -0 "$bench_pid" 2>/dev/null || break
    if [[ -z $bench_port && -s $home/port ]]; then bench_port=$(<"$home/port"); fi
    if [[ -n $bench_port ]] && curl -s -o /dev/null --max-time 1 -X POST "http://127.0.0.1:$bench_port/graphql" \
      -H 'Content-Type: application/json' -d '{"query":"{meta{version}}"}'; then
      bench_url=http://127.0.0.1:$bench_port
      return 0
    fi
    sleep 0.1
  done
  echo "bench_start: $binary did not start in $home: $(tail -3 "$home/err.log" 2>/dev/null | tr '\n' ' ')" >&2
  bench_stop "$bench_pid"
  return 1
}

# bench_stop PID: stops the process PID (a server this script started):
# SIGTERM, then SIGKILL after five seconds.
bench_stop() {
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# bench_seed_user DATABASE TOKEN_TOOL [EMAIL [PASSWORD]]: a verified user
# written straight into DATABASE (a SQLite file, or a postgres:// URL), its
# hash from the server's own bcrypt. The server must have started on that
# database once (it makes the tables).
bench_seed_user() {
  local email=${3:-bench@example.com} password=${4:-S3cret-pass!} hash sql
  hash=$(printf '%s' "$password" | "$2" hash | sed -E 's/.*"hash":"([^"]*)".*/\1/')
  [[ $hash == \$2* ]] || { echo "bench_seed_user: no bcrypt hash from $2" >&2; return 1; }
  sql="INSERT INTO keyvane_users (email, password, signup_method, email_verified_at, created_at, updated_at,
    first_name, last_name) VALUES ('$email', '$hash', 'basic_auth', 1, 1, 1, 'Bench', 'User');"
  if [[ $1 == postgres://* || $1 == postgresql://* ]]; then
    psql "$1" -X -q -v ON_ERROR_STOP=1 -c "$sql" >/dev/null
  else
    sqlite3 "$1" "$sql"
  fi
}

# bench_stores DIR [PG_CPUS [REDIS_CPUS]]: a throwaway PostgreSQL and Redis on
# loopback, as scripts/services.sh starts them for the tests (random ports,
# data under DIR/postgres and DIR/redis), each pinned to its CPUs when given.
# Sets bench_pg_url and bench_redis_url; bench_stores_stop DIR ends both.
# DIR must be one the postgres user can enter when this runs as root.
bench_stores() {
  local dir=$1 out
  mkdir -p "$dir"
  chmod 755 "$dir"
  out=$(KEYVANE_SERVICES=postgres KEYVANE_SERVICES_DIR=$dir/postgres \
    ${2:+taskset -c "$2"} "$repo/scripts/services.sh" start) || return 1
  bench_pg_url=$(sed -nE "s/^export KEYVANE_TEST_POSTGRES_URL='(.*)'$/\1/p" <<<"$out")
  out=$(KEYVANE_SERVICES=redis KEYVANE_SERVICES_DIR=$dir/redis \
    ${3:+taskset -c "$3"} "$repo/scripts/services.sh" start) || return 1
  bench_redis_url=$(sed -nE "s/^export KEYVANE_TEST_REDIS_URL='(.*)'$/\1/p" <<<"$out")
  [[ -n $bench_pg_url && -n $bench_redis_url ]] || {
    echo "bench_stores: PostgreSQL or Redis is not installed (scripts/install.sh)" >&2
    return 1
  }
}

bench_stores_stop() {
  local service
  for service in postgres redis; do
    [[ -d $1/$service ]] && KEYVANE_SERVICES_DIR=$1/$service "$repo/scripts/services.sh" stop
  done
  return 0
}

# bench_listening_port PID: the TCP port process PID (or one of its children)
# listens on, as the kernel reports it; for a peer started on port 0 that
# does not say which port it got. Empty while it listens on none.
bench_listening_port() {
  local pids kids
  mapfile -t kids < <(pgrep -P "$1" || true)
  pids=$(printf 'pid=%s,|' "$1" "${kids[@]}")
  ss -Htlnp 2>/dev/null | awk -v pids="${pids%|}" '$0 ~ pids { n = split($4, a, ":"); print a[n]; exit }' || true
}

# bench_nginx [--cpus LIST] DIR CONF: nginx in the foreground with prefix DIR
# and the configuration CONF, in which @PORT@ stands for the port it listens
# on and @ID@ for a text that a "location = /.bench-id { return 200 "@ID@"; }"
# answers. nginx cannot take a port of the system's choosing, so the port is
# drawn at random below the kernel's ephemeral range, as scripts/services.sh
# does, and drawn again when it is taken or another server answers there. Sets
# bench_nginx_pid and bench_nginx_port.
bench_nginx() {
  local cpus=''
  if [[ $1 == --cpus ]]; then cpus=$2; shift 2; fi
  local dir=$1 template=$2 conf port id try
  mkdir -p "$dir"
  for try in $(seq 1 20); do
    port=$((20000 + RANDOM % 12000))
    id="$dir $try $$"
    conf=${template//@PORT@/$port}
    printf '%s\n' "${conf//@ID@/$id}" >"$dir/nginx.conf"
    if [[ -n $cpus ]]; then
      taskset -c "$cpus" nginx -p "$dir/" -c "$dir/nginx.conf" >"$dir/stderr.log" 2>&1 &
    else
      nginx -p "$dir/" -c "$dir/nginx.conf" >"$dir/stderr.log" 2>&1 &
    fi
    bench_nginx_pid=$!
    for _ in $(seq 1 50); do
      kill -0 "$bench_nginx_pid" 2>/dev/null || break
      if [[ $(curl -s --max-time 1 "http://127.0.0.1:$port/.bench-id") == "$id" ]]; then
        bench_nginx_port=$port
        return 0
      fi
      sleep 0.1
    done
    bench_stop "$bench_nginx_pid"
    grep -q "Address already in use" "$dir/stderr.log" "$dir"/*.log 2>/dev/null || break
  done
  echo "bench_nginx: nginx did not start in $dir: $(tail -3 "$dir/stderr.log" | tr '\n' ' ')" >&2
  return 1
}
