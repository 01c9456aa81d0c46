#!/usr/bin/env bash
# Installs every Debian and npm package Keyvane needs to build, run and test.
# Idempotent: packages already present are skipped, so a second run is quiet.
#   scripts/install.sh          build + run + test dependencies
#   scripts/install.sh --run    only what building and running the server needs
#   scripts/install.sh --systemd  what running needs, then builds a release binary and installs
#                               it as the systemd service deploy/keyvane.service (see the README)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}

build_pkgs=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-system1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpsl-dev publicsuffix libsoci-dev libsqlite3-dev libpq-dev libmariadb-dev
  libhiredis-dev libssl-dev libcrypt-dev libargon2-dev libcurl4-openssl-dev libctemplate-dev libqrencode-dev libcbor-dev
  sqlite3 ca-certificates openssl
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql mariadb-server redis-server redis-tools
  python3 python3-aiosmtpd python3-pytest python3-pytest-timeout python3-requests python3-jwt python3-cryptography
  python3-pyotp python3-passlib python3-argon2 python3-authlib
  nodejs npm chromium
  golang-go golang-gopkg-square-go-jose.v2-dev
  wrk nginx clang clang-format libclang-rt-14-dev prometheus
  curl procps iproute2 valgrind
)

pkgs=("${build_pkgs[@]}")
if [[ $mode != --run && $mode != --systemd ]]; then pkgs+=("${test_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  # node and npm may come from outside Debian on some machines; accept them on PATH.
  if [[ $p == nodejs ]] && command -v node >/dev/null; then continue; fi
  if [[ $p == npm ]] && command -v npm >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "install: apt-get install ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null || true
  # Services must not be started by the package scripts: the test script starts its own.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ $mode != --run && $mode != --systemd ]]; then
  # npm packages for the test oracles and the hosted page; the lock file pins them.
  if [[ -f package.json ]] && { [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules ]]; }; then
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
    touch node_modules
  fi
fi

# The hosted page's browser application is committed built; rebuild it when a
# source is newer than the bundle (or it is missing) and Node is at hand.
if command -v node >/dev/null &&
   { [[ ! -f app/build/bundle.js ]] || [[ -n $(find app/src app/bundle.mjs -newer app/build/bundle.js -print -quit) ]]; }; then
  node app/bundle.mjs
fi

if [[ $mode == --systemd ]]; then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  build=${KEYVANE_BUILD_DIR:-build-release}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEYVANE_BUILD_TESTS=OFF -DKEYVANE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target keyvane
  $SUDO install -m 0755 "$build/keyvane" /usr/local/bin/keyvane
  # The PostgreSQL and MySQL back ends, loaded from ../lib/keyvane beside the binary when used.
  $SUDO install -d /usr/local/lib/keyvane
  $SUDO install -m 0644 "$build/libkeyvane-postgres.so" "$build/libkeyvane-mysql.so" /usr/local/lib/keyvane/
  $SUDO mkdir -p /usr/local/share/keyvane/app
  $SUDO rm -rf /usr/local/share/keyvane/templates /usr/local/share/keyvane/app/build
  $SUDO cp -r templates /usr/local/share/keyvane/templates
  $SUDO cp -r app/build /usr/local/share/keyvane/app/build
  $SUDO install -m 0644 README.md /usr/local/share/keyvane/README.md
  $SUDO install -m 0644 deploy/keyvane.service /etc/systemd/system/keyvane.service
  if [[ ! -f /etc/keyvane/keyvane.env ]]; then
    # A first configuration: SQLite in the state directory, fresh secrets. Edit it before starting.
    $SUDO mkdir -p /etc/keyvane
    umask 077
    printf '%s\n' "ADMIN_SECRET=$(openssl rand -hex 32)" "JWT_SECRET=$(openssl rand -hex 32)" \
      "DATABASE_TYPE=sqlit" "DATABASE_URL=/var/lib/keyvane/keyvane.db" "KEYVANE_URL=https://auth.example.com" \
      "ALLOWED_ORIGINS=https://app.example.com" | $SUDO tee /etc/keyvane/keyvane.env >/dev/null
    $SUDO chmod 0640 /etc/keyvane/keyvane.env
    echo "install: wrote /etc/keyvane/keyvane.env with new secrets; set KEYVANE_URL and ALLOWED_ORIGINS there"
  fi
  if [[ -d /run/systemd/system ]]; then
    $SUDO systemctl daemon-reload
    echo "install: start it with: systemctl enable --now keyvane"
  else
    echo "install: unit installed at /etc/systemd/system/keyvane.service (systemd is not running here)"
  fi
fi
