#!/usr/bin/env bash
# CI stage "tsan": the unit tests that run code on several threads, under
# ThreadSanitizer, in build-tsan/. Any report fails the stage.
#
# The tests are the binaries labelled "concurrency" in CMake (keyvane_test
# LABELS, keyvane_module TEST_LABELS): a module whose tests start threads says so
# there, and every case of its binary runs here.
#
# scripts/test.sh runs it with the test services started; alone:
#   eval "$(scripts/services.sh start)"; KEYVANE_TEST_REQUIRE_SERVICES=1 scripts/stage-tsan.sh
set -uo pipefail
cd "$(dirname "$0")/.."
build=${KEYVANE_TSAN_BUILD_DIR:-$PWD/build-tsan}
jobs=${KEYVANE_JOBS:-$(nproc)}
(( jobs > 4 )) && jobs=4

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYVANE_SANITIZE=thread \
  -DKEYVANE_BUILD_TESTS=ON -DKEYVANE_BUILD_BENCH=OFF -DKEYVANE_WERROR="${KEYVANE_WERROR:-ON}" >/dev/null || exit 1
cmake --build "$build" -j"$jobs" || exit 1

# halt_on_error: the first report ends the test with a failure.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
count=$(ctest --test-dir "$build" -N -L concurrency | sed -n 's/^Total Tests: //p')
echo "--- tsan: ${count:-0} tests labelled concurrency"
ctest --test-dir "$build" --no-tests=error --output-on-failure -j"$jobs" --timeout 600 -L concurrency
