#!/usr/bin/env bash
# Installs what is missing, builds, checks the C++ formatting (scripts/format.sh --check),
# starts the test services and runs every test:
# the unit tests (CTest), the end-to-end tests against the real binary (pytest)
# and the Node oracle and browser tests, with the check that the committed
# app/build/ is what app/bundle.mjs makes of app/src/; then the unit and
# end-to-end tests under AddressSanitizer + UBSan, the concurrency tests under
# ThreadSanitizer and a short fuzzing pass (scripts/stage-<name>.sh). Exits non-zero when any stage fails.
#
#   scripts/test.sh               everything
#   KEYVANE_TEST_STAGES="unit e2e" scripts/test.sh     a subset
#
# Every build here (and in the asan, tsan and fuzz stages) treats a warning
# as an error (CMake's KEYVANE_WERROR); KEYVANE_WERROR=OFF in the environment
# turns that off for a local run.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
stages=${KEYVANE_TEST_STAGES:-"format unit e2e node asan tsan fuzz"}
jobs=${KEYVANE_JOBS:-$(nproc)}
(( jobs > 4 )) && jobs=4

scripts/install.sh || exit 1

export KEYVANE_BUILD_DIR=${KEYVANE_BUILD_DIR:-$repo/build}
cmake -S . -B "$KEYVANE_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYVANE_BUILD_TESTS=ON -DKEYVANE_BUILD_BENCH=ON \
  -DKEYVANE_WERROR="${KEYVANE_WERROR:-ON}" >/dev/null || exit 1
cmake --build "$KEYVANE_BUILD_DIR" -j"$jobs" || exit 1

service_env=$(scripts/services.sh start) || { echo "test: the test services did not start" >&2; exit 1; }
eval "$service_env"
trap 'scripts/services.sh stop' EXIT
export KEYVANE_TEST_REQUIRE_SERVICES=1
mkdir -p test-output

failed=()
run_stage() {  # run_stage <name> <command...>
  local name=$1; shift
  echo "=== $name"
  if "$@"; then echo "=== $name: passed"; else echo "=== $name: FAILED"; failed+=("$name"); fi
}

# A failed end-to-end test fails the stage: it is not run again, so that a race
# that fails one run in three fails CI instead of passing as flaky.
run_e2e() {
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -rfE tests/e2e 2>&1 | tee test-output/e2e.log
  return "${PIPESTATUS[0]}"
}

# The Node tests, and the check that the committed app/build/ is what the
# build makes of app/src/ (both run; either failing fails the stage).
run_node() {
  local rc=0
  scripts/check-app-build.sh || rc=1
  node --test tests/node/ || rc=1
  return $rc
}

for stage in $stages; do
  case $stage in
    unit) run_stage unit ctest --test-dir "$KEYVANE_BUILD_DIR" --no-tests=error --output-on-failure -j"$jobs" --timeout 300 ;;
    e2e) run_stage e2e run_e2e ;;
    node) run_stage node run_node ;;
    *)
      # A stage that is named but cannot run is a failure, never a quiet skip.
      if [[ -x scripts/stage-$stage.sh ]]; then
        run_stage "$stage" "scripts/stage-$stage.sh"
      else
        echo "=== $stage: FAILED (no executable scripts/stage-$stage.sh)"
        failed+=("$stage")
      fi ;;
  esac
done

if ((${#failed[@]})); then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "All test stages passed."
