#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for a bounded time,
# starting from its seed corpus fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh                                   every target, 30 s each
#   FUZZ_SECONDS=600 scripts/fuzz.sh mailaddr jwt     longer runs of some targets
#
# Settings (environment): FUZZ_SECONDS per target (default 30), FUZZ_JOBS
# targets at once (default: the cores, at most 4), KEYVANE_FUZZ_BUILD_DIR
# (default build-fuzz). Inputs that reach new code collect in
# <build>/fuzz/corpus/<target>/ and are read again by the next run; copy the
# worthwhile ones into the seed corpus by hand (after `<target> -merge=1`).
# A crash, a leak, a sanitizer report, a 25 s hang or a failed check of a
# target stops that target and fails the script; its input is kept as
# <build>/fuzz/crashes/<target>/crash-<sha1> (run `<target> <file>` to replay
# it) and the end of the target's log is printed.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${KEYVANE_FUZZ_BUILD_DIR:-$repo/build-fuzz}
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-$(nproc)}
(( jobs > 4 )) && jobs=4
build_jobs=${KEYVANE_JOBS:-$jobs}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYVANE_BUILD_FUZZ=ON \
  -DKEYVANE_SANITIZE=address,undefined -DKEYVANE_BUILD_TESTS=OFF -DKEYVANE_BUILD_BENCH=OFF \
  -DKEYVANE_WERROR="${KEYVANE_WERROR:-ON}" >/dev/null || exit 1
cmake --build "$build" -j"$build_jobs" --target fuzzers || exit 1

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do
    t=$(basename "$dir")
    [[ -x $build/fuzz/$t ]] && targets+=("$t")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
logs="$build/fuzz/logs"
mkdir -p "$logs"

# run_target <target>: one bounded run; prints one line and, on failure, the log's end.
run_target() {
  local t=$1 bin="$build/fuzz/$1" corpus="$build/fuzz/corpus/$1" crashes="$build/fuzz/crashes/$1"
  local log="$logs/$t.log" dict=() status
  mkdir -p "$corpus" "$crashes"
  [[ -f fuzz/dict/$t.dict ]] && dict=(-dict="fuzz/dict/$t.dict")
  "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "${dict[@]}" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1
  status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if ((status == 0)); then
    printf 'fuzz %-16s passed  %9s runs in %ss\n' "$t" "${runs:-?}" "$seconds"
  else
    printf 'fuzz %-16s FAILED  (exit %s) after %s runs; input in %s\n' "$t" "$status" "${runs:-?}" "$crashes"
    grep -E -A40 '^==[0-9]+==|^INFO: Running with|ERROR: libFuzzer|SUMMARY' "$log" | tail -60
  fi
  return $status
}
export -f run_target
export build seconds logs

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {}
