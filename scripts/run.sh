#!/usr/bin/env bash
# Installs what is missing, builds and starts the server on the embedded default:
# a SQLite file and in-memory sessions. On the first run it writes a .env with a
# fresh random administrator secret (never a built-in value) and ES256 tokens,
# whose signing key the server makes and keeps in the database, and says so.
# An existing .env is left as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install.sh --run
# A first configuration builds the server alone; one that exists (with tests, say) stays as it is.
if [[ -f build/CMakeCache.txt ]]; then
  cmake -S . -B build >/dev/null
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYVANE_BUILD_TESTS=OFF -DKEYVANE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build -j"$(nproc)" --target keyvane

if [[ ! -e .env ]]; then
  umask 077
  cat > .env <<ENV
# Written by scripts/run.sh on first start. Edit freely; see README.md for every setting.
DATABASE_TYPE=sqlit
DATABASE_URL=keyvane.db
KEYVANE_URL=http://localhost:${PORT:-8080}
# The sites that may use this server with the user's cookie (CORS with credentials,
# redirect targets, hosts of mailed links): here the server itself.
ALLOWED_ORIGINS=http://localhost:${PORT:-8080},http://127.0.0.1:${PORT:-8080}
ADMIN_SECRET=$(openssl rand -hex 24)
# Tokens signed with a key pair: any API verifies them from /.well-known/jwks.json,
# and no secret has to be shared. The key is made at first start and kept in the database.
JWT_TYPE=ES256
ENV
  echo "run: wrote .env with DATABASE_TYPE=sqlit, DATABASE_URL=keyvane.db, KEYVANE_URL and ALLOWED_ORIGINS for this address, JWT_TYPE=ES256 and a freshly generated ADMIN_SECRET"
  echo "run: the administrator secret is in .env (ADMIN_SECRET); keep the file private"
fi

exec ./build/keyvane "$@"
