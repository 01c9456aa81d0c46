#!/usr/bin/env bash
# Formats the C++ sources with the repository's .clang-format, or checks them.
#   scripts/format.sh           rewrite every tracked .cpp/.h in place
#   scripts/format.sh --check   list the files that differ; exit 1 if any does
# fuzz/compat/ holds a shim in the standard library's own style and is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '^fuzz/compat/')
if [[ ${1:-} == --check ]]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format --style=file "$f" | cmp -s - "$f" || bad+=("$f")
  done
  if ((${#bad[@]})); then
    printf 'format: not formatted (run scripts/format.sh): %s\n' "${bad[@]}"
    exit 1
  fi
  echo "format: ${#files[@]} files formatted"
else
  clang-format --style=file -i "${files[@]}"
fi
