#!/usr/bin/env bash
# CI stage "tsan": the unit tests that run code on several threads, under
# ThreadSanitizer, in build-tsan/. Any report fails the stage.
#
# The tests are picked by name (KEYVANE_TSAN_TESTS, a CTest regular
# expression): every test named "...Concurrent..." (or "...Concurrency..."),
# and the suites whose every case runs threads of its own: the HTTP engine
# (I/O and worker threads), the Redis client (its Asio thread and pool), the
# Redis session store and the mail pool. A new test that runs work on several
# threads gets "Concurrent" into its name.
#
# scripts/test.sh runs it with the test services started; alone:
#   eval "$(scripts/services.sh start)"; KEYVANE_TEST_REQUIRE_SERVICES=1 scripts/stage-tsan.sh
set -uo pipefail
cd "$(dirname "$0")/.."
build=${KEYVANE_TSAN_BUILD_DIR:-$PWD/build-tsan}
jobs=${KEYVANE_JOBS:-$(nproc)}
(( jobs > 4 )) && jobs=4
tests=${KEYVANE_TSAN_TESTS:-'Concurren|^EngineTest\.|^ClientTest\.|^SessionTest\.Redis|^MailPoolTest\.|ThroughThePool'}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYVANE_SANITIZE=thread \
  -DKEYVANE_BUILD_TESTS=ON -DKEYVANE_BUILD_BENCH=OFF >/dev/null || exit 1
cmake --build "$build" -j"$jobs" || exit 1

# halt_on_error: the first report ends the test with a failure.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# A regular expression that matches nothing would pass without running a test.
count=$(ctest --test-dir "$build" -N -R "$tests" | sed -n 's/^Total Tests: //p')
if [[ -z $count || $count -eq 0 ]]; then echo "tsan: no test matches $tests"; exit 1; fi
echo "--- tsan: $count tests"
ctest --test-dir "$build" --no-tests=error --output-on-failure -j"$jobs" --timeout 600 -R "$tests"
