#!/usr/bin/env bash
# Installs what is missing, builds, checks the C++ formatting (scripts/format.sh --check),
# starts the test services and runs every test:
# the unit tests (CTest), the end-to-end tests against the real binary (pytest)
# and the Node oracle and browser tests; then the unit and end-to-end tests under
# AddressSanitizer + UBSan, the concurrency tests under ThreadSanitizer and a short
# fuzzing pass (scripts/stage-<name>.sh). Exits non-zero when any stage fails.
#
#   scripts/test.sh               everything
#   KEYVANE_TEST_STAGES="unit e2e" scripts/test.sh     a subset
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
stages=${KEYVANE_TEST_STAGES:-"format unit e2e node asan tsan fuzz"}
jobs=${KEYVANE_JOBS:-$(nproc)}
(( jobs > 4 )) && jobs=4

scripts/install.sh || exit 1

export KEYVANE_BUILD_DIR=${KEYVANE_BUILD_DIR:-$repo/build}
cmake -S . -B "$KEYVANE_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEYVANE_BUILD_TESTS=ON -DKEYVANE_BUILD_BENCH=ON >/dev/null || exit 1
cmake --build "$KEYVANE_BUILD_DIR" -j"$jobs" || exit 1

service_env=$(scripts/services.sh start) || { echo "test: the test services did not start" >&2; exit 1; }
eval "$service_env"
trap 'scripts/services.sh stop' EXIT
export KEYVANE_TEST_REQUIRE_SERVICES=1
mkdir -p test-output

failed=()
notes=()  # printed last, beside the verdict: which tests failed, which failed once only
run_stage() {  # run_stage <name> <command...>
  local name=$1; shift
  echo "=== $name"
  if "$@"; then echo "=== $name: passed"; else echo "=== $name: FAILED"; failed+=("$name"); fi
}

# The end-to-end tests drive real servers against the clock (deadlines, grace
# periods, timeouts); on a loaded machine one of them may miss by a little.
# A few failed tests are run once more, alone: a test that then passes is
# named as flaky at the end, one that fails again fails the stage.
run_e2e() {
  local log=test-output/e2e.log rc again=()
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -rf tests/e2e 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  ((rc == 0)) && return 0
  mapfile -t again < <(sed -n 's/^FAILED \([^ ]*\).*/\1/p' "$log")
  if ((${#again[@]} == 0 || ${#again[@]} > 3)); then
    notes+=("e2e failed: ${again[*]:-see test-output/e2e.log}")
    return "$rc"
  fi
  echo "e2e: once more, alone: ${again[*]}"
  if /usr/bin/python3 -m pytest -q -p no:cacheprovider -rf "${again[@]}" 2>&1 | tee -a "$log"; then
    notes+=("e2e flaky (failed, then passed alone): ${again[*]}")
    return 0
  fi
  notes+=("e2e failed twice: ${again[*]}")
  return 1
}

for stage in $stages; do
  case $stage in
    unit) run_stage unit ctest --test-dir "$KEYVANE_BUILD_DIR" --no-tests=error --output-on-failure -j"$jobs" --timeout 300 ;;
    e2e) run_stage e2e run_e2e ;;
    node) run_stage node node --test tests/node/ ;;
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

for note in "${notes[@]}"; do echo "$note"; done
if ((${#failed[@]})); then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "All test stages passed."
