#!/usr/bin/env bash
# Checks that the committed browser application, app/build/, is exactly what
# `node app/bundle.mjs` makes of the committed sources, app/src/: both are
# taken from the last commit and the bundle is built afresh in a temporary
# directory, so that a bundle rebuilt in the working tree (scripts/install.sh
# does that when a source is newer) cannot hide a stale one. Outside a git
# checkout the working tree is compared instead. Exits 1 naming every file
# that differs, is missing or is left over.
#
#   scripts/check-app-build.sh      (run by scripts/test.sh in the node stage)
set -uo pipefail
cd "$(dirname "$0")/.."

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/fresh" "$tmp/committed/app/build"

if git rev-parse --verify -q HEAD >/dev/null 2>&1; then
  from="the last commit"
  git archive HEAD app/bundle.mjs app/src | tar -x -C "$tmp/fresh" ||
    { echo "app-build: app/bundle.mjs and app/src/ are not in $from" >&2; exit 1; }
  if git cat-file -e HEAD:app/build 2>/dev/null; then
    git archive HEAD app/build | tar -x -C "$tmp/committed" || exit 1
  fi
else
  from="the working tree"
  cp -r --parents app/bundle.mjs app/src "$tmp/fresh" || exit 1
  [[ -d app/build ]] && { cp -r --parents app/build "$tmp/committed" || exit 1; }
fi

if ! node "$tmp/fresh/app/bundle.mjs" >/dev/null; then
  echo "app-build: app/bundle.mjs fails on the sources of $from" >&2
  exit 1
fi

fresh=$tmp/fresh/app/build
committed=$tmp/committed/app/build
bad=()
while IFS= read -r name; do
  cmp -s "$fresh/$name" "$committed/$name" || bad+=("app/build/$name")
done < <({ (cd "$fresh" && find . -type f); (cd "$committed" && find . -type f); } | sed 's|^\./||' | sort -u)

if ((${#bad[@]})); then
  echo "app-build: in $from, app/build/ is not what \`node app/bundle.mjs\` makes of app/src/;" >&2
  echo "app-build: run it and commit app/build/. Differing, missing or left over:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  diff -ruN "$committed" "$fresh" | sed "s|$tmp/[a-z]*/||g" | head -40 >&2
  exit 1
fi
echo "app-build: app/build/ is what app/bundle.mjs makes of app/src/ ($from)"
