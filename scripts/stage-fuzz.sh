#!/usr/bin/env bash
# CI stage "fuzz": a short pass of every libFuzzer target (scripts/fuzz.sh),
# 20 s each unless FUZZ_SECONDS says otherwise. Any crash or report fails it.
set -uo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-20} exec scripts/fuzz.sh
