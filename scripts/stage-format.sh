#!/usr/bin/env bash
# CI stage "format": every C++ source is as clang-format leaves it (.clang-format), and
# every include follows the layers of docs/ARCHITECTURE.md (tools/check-includes.py).
set -uo pipefail
cd "$(dirname "$0")/.."
status=0
scripts/format.sh --check || status=1
/usr/bin/python3 tools/check-includes.py || status=1
exit $status
