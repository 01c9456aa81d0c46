#!/usr/bin/env bash
# `keyvane users import` of USERS users (default 100,000) into a fresh SQLite
# file, then `keyvane users export` of them, each timed as a whole. The users
# carry PBKDF2 hashes (made once, the same for all: import reads a hash's
# format and bounds, it computes nothing). Prints the seconds of each and the
# rate; the import should stay well under a minute for 100,000.
#
#   bench/import.sh                 # builds build/keyvane first
#   SKIP_BUILD=1 USERS=200000 bench/import.sh
#   BINARY=other-build/keyvane bench/import.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
USERS=${USERS:-100000}
BINARY=${BINARY:-$repo/build/keyvane}
if [[ ${SKIP_BUILD:-0} != 1 ]]; then
  cmake --build build -j4 --target keyvane
fi
BINARY=$(realpath "$BINARY")
work=$(mktemp -d /tmp/keyvane-bench-import-XXXXXX)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$USERS" >"$work/users.jsonl" <<'PY'
import json, sys
hash_ = "$pbkdf2-sha256$29000$c2FsdHNhbHRzYWx0c2FsdA$BBs.1.PaslLtBPULUr8/lQicvVuHiEPMz0i8MjLCbzM"
out = sys.stdout
for i in range(int(sys.argv[1])):
    out.write(json.dumps({"email": f"user{i}@example.com", "firstName": f"First{i}", "lastName": "Last",
                          "passwordHash": hash_, "emailVerifiedAt": 1700000000 + i,
                          "createdAt": 1690000000 + i}) + "\n")
PY

run() {
  env -i PATH="$PATH" HOME="$work" ADMIN_SECRET=bench JWT_SECRET=bench ENV=production \
    KEYVANE_URL=http://localhost DATABASE_TYPE=sqlit DATABASE_URL="$work/keyvane.db" LOG_LEVEL=warn \
    "$BINARY" users "$@"
}
nanos() { date +%s%N; }

start=$(nanos)
run import "$work/users.jsonl" >"$work/import.out" 2>"$work/import.err" || { cat "$work/import.err" >&2; exit 1; }
took_import=$(($(nanos) - start))
start=$(nanos)
run export --output "$work/export.jsonl" 2>"$work/export.err" || { cat "$work/export.err" >&2; exit 1; }
took_export=$(($(nanos) - start))

report() {  # what, nanoseconds
  awk -v what="$1" -v n="$USERS" -v ns="$2" 'BEGIN { printf "%s of %d users: %.1f s (%.0f users/s)\n", what, n, ns / 1e9, n / (ns / 1e9) }'
}
echo "import: $(cat "$work/import.out")"
report import "$took_import"
report export "$took_export"
echo "exported lines: $(wc -l <"$work/export.jsonl")"
