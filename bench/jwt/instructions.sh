#!/usr/bin/env bash
# Instructions per signature and per verification of each token type, counted
# by callgrind (the same count on every run, whatever else the machine does).
# Only the calls of interest are counted: jwt::Sign for signing, jwt::VerifyWith
# (parse, decode, signature, times, issuer and audience) for verifying, the
# first sight of a token. Each total is divided by the calls callgrind saw.
#
#   bench/jwt/instructions.sh            # every type
#   TYPES="ES256 EdDSA" bench/jwt/instructions.sh
#   MIN_TIME=3 bench/jwt/instructions.sh   # seconds per benchmark under callgrind (the first call, which
#                                          # sets up blinding and tables, weighs less)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${KEYVANE_BUILD_DIR:-build}/bench/jwt/jwt_bench
methods=(HS256 HS384 HS512 RS256 RS384 RS512 ES256 ES384 EdDSA)
types=${TYPES:-${methods[*]}}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# per_call <callgrind file> <caller>: instructions per call of the collected functions from <caller>
per_call() {
  callgrind_annotate --tree=caller --threshold=100 "$1" 2>/dev/null | awk -v caller="$2" '
    $0 ~ "< .*" caller "\\(benchmark::State&\\) \\([0-9,]+x\\)" {
      ir = $1; gsub(",", "", ir)
      match($0, /\([0-9,]+x\)/); calls = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", calls)
      total += ir; n += calls
    }
    END { if (n) printf "%.0f", total / n; else printf "?" }'
}

printf '%-7s %14s %16s\n' type "sign (instr)" "verify (instr)"
for i in "${!methods[@]}"; do
  m=${methods[$i]}
  [[ " $types " == *" $m "* ]] || continue
  valgrind --tool=callgrind --callgrind-out-file="$out/sign" --toggle-collect='jwt::Sign*(jwt::Key const&*' \
    "$bin" --benchmark_filter="^BM_Sign/$i\$" --benchmark_min_time="${MIN_TIME:-1}" >/dev/null 2>&1
  valgrind --tool=callgrind --callgrind-out-file="$out/verify" --toggle-collect='*jwt::VerifyWith*' \
    "$bin" --benchmark_filter="^BM_Verify/$i\$" --benchmark_min_time="${MIN_TIME:-1}" >/dev/null 2>&1
  printf '%-7s %14s %16s\n' "$m" "$(per_call "$out/sign" BM_Sign)" "$(per_call "$out/verify" BM_Verify)"
done
