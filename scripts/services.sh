#!/usr/bin/env bash
# Starts (or stops) throwaway test services on loopback and prints their addresses
# as shell assignments:  eval "$(scripts/services.sh start)"
#
#   PostgreSQL 15   KEYVANE_TEST_POSTGRES_URL  (runs as the postgres user; port KEYVANE_PG_PORT)
#   MariaDB 10.11   KEYVANE_TEST_MYSQL_URL     (port KEYVANE_MYSQL_PORT)
#   Redis 7         KEYVANE_TEST_REDIS_URL (tcp, KEYVANE_REDIS_PORT), KEYVANE_TEST_REDIS_SOCKET,
#                   KEYVANE_TEST_REDISS_URL (TLS, KEYVANE_REDISS_PORT), KEYVANE_TEST_REDIS_CA
#
# Data lives under $KEYVANE_SERVICES_DIR (default: .services in this checkout, so
# that two checkouts never stop each other's services) and is wiped by `stop`;
# the assignments are also kept in $dir/env.sh. Each service is started only when
# its binary exists and, if KEYVANE_SERVICES is set, when it names it (a list of
# postgres, mysql and redis). A port not given is picked at random between 20000 and 31999
# (below the kernel's ephemeral range, so no outgoing connection holds one); a
# service that finds its port taken, or another server answering there, is
# started again on another.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
dir=${KEYVANE_SERVICES_DIR:-$repo/.services}
cmd=${1:-start}
attempts=20

random_port() { echo $((20000 + RANDOM % 12000)); }
pick_port() {  # pick_port <explicit or empty>
  if [[ -n $1 ]]; then echo "$1"; else random_port; fi
}

wanted() { [[ -z ${KEYVANE_SERVICES:-} || " $KEYVANE_SERVICES " == *" $1 "* ]]; }

as_postgres() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start_postgres() {
  local bin=/usr/lib/postgresql/15/bin
  [[ -x $bin/postgres ]] && wanted postgres || return 0
  local data=$dir/pg
  mkdir -p "$data"; chmod 755 "$dir"
  [[ $(id -u) -eq 0 ]] && chown postgres "$data"
  as_postgres "$bin/initdb" -D "$data" -U postgres --auth=trust -E UTF8 >/dev/null
  local pg_port try
  for try in $(seq 1 $attempts); do
    pg_port=$(pick_port "${KEYVANE_PG_PORT:-}")
    # pg_ctl fails when the port cannot be bound.
    as_postgres "$bin/pg_ctl" -D "$data" -l "$data/log" -w \
      -o "-p $pg_port -k $data -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null && break
    if [[ -n ${KEYVANE_PG_PORT:-} || $try == "$attempts" ]]; then
      echo "services: PostgreSQL did not start:" >&2
      cat "$data/log" >&2
      return 1
    fi
  done
  as_postgres "$bin/createdb" -h 127.0.0.1 -p $pg_port -U postgres keyvane_test
  echo "export KEYVANE_TEST_POSTGRES_URL='postgres://postgres@127.0.0.1:$pg_port/keyvane_test'"
}

start_mysql() {
  command -v mariadbd >/dev/null && wanted mysql || return 0
  local data=$dir/mysql
  mkdir -p "$data"
  mariadb-install-db --no-defaults --datadir="$data/data" --user="$(id -un)" \
    --auth-root-authentication-method=normal >/dev/null 2>&1
  local mysql_port pid try
  for try in $(seq 1 $attempts); do
    mysql_port=$(pick_port "${KEYVANE_MYSQL_PORT:-}")
    mariadbd --no-defaults --datadir="$data/data" --user="$(id -un)" --port=$mysql_port \
      --bind-address=127.0.0.1 --socket="$data/sock" --pid-file="$data/pid" \
      --skip-log-bin --innodb-flush-log-at-trx-commit=0 >"$data/log" 2>&1 &
    pid=$!
    # Ours once it answers on the port with our data directory; it ends at once when the port is taken.
    for _ in $(seq 1 100); do
      kill -0 $pid 2>/dev/null || break
      [[ $(mariadb --no-defaults -h 127.0.0.1 -P $mysql_port -u root -N -B -e 'select @@datadir' 2>/dev/null) \
        == "$data/data/" ]] && break 2
      sleep 0.1
    done
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    if [[ -n ${KEYVANE_MYSQL_PORT:-} || $try == "$attempts" ]]; then
      echo "services: mariadb did not start:" >&2
      cat "$data/log" >&2
      return 1
    fi
  done
  mariadb --no-defaults -h 127.0.0.1 -P $mysql_port -u root -e \
    "CREATE DATABASE keyvane_test; CREATE USER 'keyvane'@'%' IDENTIFIED BY 'keyvane'; GRANT ALL ON *.* TO 'keyvane'@'%';"
  # The anonymous users of a fresh data directory would take precedence over keyvane@'%'.
  mariadb --no-defaults -h 127.0.0.1 -P $mysql_port -u root -e "DROP USER IF EXISTS ''@'localhost', ''@'$(hostname)';"
  echo "export KEYVANE_TEST_MYSQL_URL='mysql://keyvane:keyvane@127.0.0.1:$mysql_port/keyvane_test'"
}

start_redis() {
  command -v redis-server >/dev/null && wanted redis || return 0
  local data=$dir/redis
  mkdir -p "$data"
  # A throwaway CA and a server certificate for localhost/127.0.0.1.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=keyvane-test-ca \
    -keyout "$data/ca.key" -out "$data/ca.crt" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj /CN=localhost \
    -keyout "$data/server.key" -out "$data/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$data/ext"
  openssl x509 -req -in "$data/server.csr" -CA "$data/ca.crt" -CAkey "$data/ca.key" \
    -CAcreateserial -days 2 -extfile "$data/ext" -out "$data/server.crt" >/dev/null 2>&1
  local redis_port rediss_port try
  for try in $(seq 1 $attempts); do
    redis_port=$(pick_port "${KEYVANE_REDIS_PORT:-}")
    rediss_port=$(pick_port "${KEYVANE_REDISS_PORT:-}")
    [[ $redis_port == "$rediss_port" ]] && continue
    rm -f "$data/pid"
    redis-server --port $redis_port --bind 127.0.0.1 --unixsocket "$data/redis.sock" --unixsocketperm 777 \
      --tls-port $rediss_port --tls-cert-file "$data/server.crt" --tls-key-file "$data/server.key" \
      --tls-ca-cert-file "$data/ca.crt" --tls-auth-clients no \
      --save '' --appendonly no --dir "$data" --daemonize yes --pidfile "$data/pid" --logfile "$data/log"
    # Ours once the server of our pid file answers on the port; it ends when either port is taken.
    for _ in $(seq 1 50); do
      if [[ -f $data/pid ]] && redis-cli -p $redis_port info server 2>/dev/null | tr -d '\r' |
        grep -qx "process_id:$(cat "$data/pid")"; then
        break 2
      fi
      sleep 0.1
    done
    [[ -f $data/pid ]] && kill "$(cat "$data/pid")" 2>/dev/null || true
    if [[ -n ${KEYVANE_REDIS_PORT:-} || $try == "$attempts" ]]; then
      echo "services: redis did not start:" >&2
      cat "$data/log" >&2
      return 1
    fi
  done
  echo "export KEYVANE_TEST_REDIS_URL='redis://127.0.0.1:$redis_port/0'"
  echo "export KEYVANE_TEST_REDIS_SOCKET='$data/redis.sock'"
  echo "export KEYVANE_TEST_REDISS_URL='rediss://localhost:$rediss_port/0'"
  echo "export KEYVANE_TEST_REDIS_CA='$data/ca.crt'"
  echo "export KEYVANE_TEST_REDIS_SERVER_ARGS='--port $redis_port --bind 127.0.0.1 --unixsocket $data/redis.sock --unixsocketperm 777 --tls-port $rediss_port --tls-cert-file $data/server.crt --tls-key-file $data/server.key --tls-ca-cert-file $data/ca.crt --tls-auth-clients no --save \"\" --appendonly no --dir $data'"
}

stop_all() {
  if [[ -f $dir/pg/postmaster.pid ]]; then
    as_postgres /usr/lib/postgresql/15/bin/pg_ctl -D "$dir/pg" -m immediate stop >/dev/null 2>&1 || true
  fi
  [[ -f $dir/mysql/pid ]] && kill "$(cat "$dir/mysql/pid")" 2>/dev/null || true
  [[ -f $dir/redis/pid ]] && kill "$(cat "$dir/redis/pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$dir"
}

case $cmd in
  start)
    stop_all
    mkdir -p "$dir"
    { start_postgres; start_mysql; start_redis; } | tee "$dir/env.sh"
    ;;
  stop) stop_all ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
