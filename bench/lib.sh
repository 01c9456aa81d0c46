# Pieces the benchmark scripts share: sourced, not run. Expects $repo, the
# repository's root.

# bench_token_tool BINARY: keyvane-token-tool of the build BINARY belongs to
# (build/keyvane or build/bench/alloc/...), else the one of build/.
bench_token_tool() {
  local dir tool
  dir=$(dirname "$1")
  for tool in "$dir/tests/helpers/keyvane-token-tool" "$dir/../../tests/helpers/keyvane-token-tool"; do
    [[ -x $tool ]] && { echo "$tool"; return; }
  done
  echo "$repo/build/tests/helpers/keyvane-token-tool"
}

# bench_home DIR: a directory a server can start in (the templates, an empty app/build).
bench_home() {
  mkdir -p "$1/app/build"
  cp -r "$repo/templates" "$1/"
}

# bench_seed_user DB TOKEN_TOOL [EMAIL [PASSWORD]]: a verified user written
# straight into the SQLite file, its hash from the server's own bcrypt.
bench_seed_user() {
  local email=${3:-bench@example.com} password=${4:-S3cret-pass!} hash
  hash=$(printf '%s' "$password" | "$2" hash | sed -E 's/.*"hash":"([^"]*)".*/\1/')
  sqlite3 "$1" "INSERT INTO keyvane_users (email, password, signup_method, email_verified_at,
    created_at, updated_at, first_name, last_name) VALUES ('$email', '$hash', 'basic_auth', 1, 1, 1, 'Bench', 'User');"
}
