#!/usr/bin/env bash
# CI stage "format": every C++ source is as clang-format leaves it (.clang-format).
set -uo pipefail
cd "$(dirname "$0")/.."
exec scripts/format.sh --check
