#!/usr/bin/env bash
# CI stage "asan": the unit tests (CTest) and the end-to-end tests (pytest,
# against the binary of this build) under AddressSanitizer, with leak checks,
# and UndefinedBehaviorSanitizer, in build-asan/. Any report fails the stage:
# a unit test with a report fails by its exit status, and the reports of the
# server processes the end-to-end tests start are collected from files, since
# a server's exit status is not always looked at.
#
# scripts/test.sh runs it with the test services started; alone:
#   eval "$(scripts/services.sh start)"; KEYVANE_TEST_REQUIRE_SERVICES=1 scripts/stage-asan.sh
set -uo pipefail
cd "$(dirname "$0")/.."
build=${KEYVANE_ASAN_BUILD_DIR:-$PWD/build-asan}
jobs=${KEYVANE_JOBS:-$(nproc)}
(( jobs > 4 )) && jobs=4

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYVANE_SANITIZE=address,undefined \
  -DKEYVANE_BUILD_TESTS=ON -DKEYVANE_BUILD_BENCH=OFF -DKEYVANE_WERROR="${KEYVANE_WERROR:-ON}" >/dev/null || exit 1
cmake --build "$build" -j"$jobs" || exit 1

# halt_on_error: the first report ends the process with a failure (UBSan's
# checks are built without recovery as well); detect_leaks: a leak at exit is a
# report too.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0

echo "--- asan: unit tests"
ctest --test-dir "$build" --no-tests=error --output-on-failure -j"$jobs" --timeout 600 || status=1

echo "--- asan: end-to-end tests against $build/keyvane"
reports=$(mktemp -d)
ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan" UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$reports/ubsan" \
  KEYVANE_BUILD_DIR="$build" KEYVANE_BINARY="$build/keyvane" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e || status=1
if compgen -G "$reports/*" >/dev/null; then
  echo "--- asan: sanitizer reports of the processes started by the end-to-end tests:"
  for f in "$reports"/*; do echo "== $f"; cat "$f"; done
  status=1
fi
rm -rf "$reports"
exit $status
