#!/usr/bin/env bash
# Pages through USERS users (default 200,000) with usersPage, PAGE_SIZE (1000)
# at a time, in both orders, and through the matches of a prefix search, and
# prints the time of the first, middle and last pages: keyset pages cost the
# same wherever they lie, so the three must be alike. The users are written
# straight into the database once the server has made its tables.
#
#   bench/users_page.sh                        # SQLite file, build/keyvane
#   PG_URL=postgres://postgres@127.0.0.1:5432/bench bench/users_page.sh
#   USERS=50000 PAGE_SIZE=500 bench/users_page.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
source "$repo/bench/lib.sh"

USERS=${USERS:-200000}
PAGE_SIZE=${PAGE_SIZE:-1000}
binary=${KEYVANE_BINARY:-$repo/build/keyvane}
home=$(mktemp -d)
trap 'bench_stop "${bench_pid:-0}"; rm -rf "$home"' EXIT
bench_home "$home"

store=(DATABASE_TYPE=sqlit DATABASE_URL="$home/keyvane.db")
[[ -n ${PG_URL:-} ]] && store=(DATABASE_TYPE=postgres DATABASE_URL="$PG_URL")
bench_start "$home" "$binary" "${store[@]}" GRAPHQL_MAX_RESPONSE_BYTES=67108864

# Names repeat every 26 users (the search below matches one in 26); creation
# times every three users share a second.
seed="WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $USERS)
INSERT INTO keyvane_users (first_name, last_name, email, password, signup_method, email_verified_at,
  created_at, updated_at, image)
SELECT char(65 + i % 26) || 'name', 'Last', 'user' || i || '@example.com', '', 'basic_auth', 0,
  1700000000 + i / 3, 1700000000, '' FROM n"
if [[ -n ${PG_URL:-} ]]; then
  psql -q "$PG_URL" -c "INSERT INTO keyvane_users (first_name, last_name, email, password, signup_method,
    email_verified_at, created_at, updated_at, image)
    SELECT chr(65 + i % 26) || 'name', 'Last', 'user' || i || '@example.com', '', 'basic_auth', 0,
      1700000000 + i / 3, 1700000000, '' FROM generate_series(1, $USERS) AS i; ANALYZE keyvane_users"
else
  sqlite3 "$home/keyvane.db" "$seed; ANALYZE"
fi

/usr/bin/python3 - "$bench_url" "$PAGE_SIZE" <<'PY'
import json, sys, time, urllib.request

url, size = sys.argv[1] + "/graphql", int(sys.argv[2])
QUERY = ("query ($p: UsersPageInput) { usersPage(params: $p) { users { id email } "
         "pageInfo { endCursor hasNextPage } total } }")

def page(params):
    body = json.dumps({"query": QUERY, "variables": {"p": params}}).encode()
    req = urllib.request.Request(url, body, {"Content-Type": "application/json", "x-keyvane-admin-secret": "bench"})
    start = time.perf_counter()
    with urllib.request.urlopen(req, timeout=60) as r:
        answer = json.load(r)
    took = time.perf_counter() - start
    if "errors" in answer:
        sys.exit(f"usersPage failed: {answer['errors']}")
    return answer["data"]["usersPage"], took

for label, extra in (("CREATED", {"orderBy": "CREATED"}), ("EMAIL", {"orderBy": "EMAIL"}),
                     ("query 'c'", {"query": "c"})):
    times, after, seen, total = [], None, 0, 0
    while True:
        p, took = page({"limit": size, "after": after, **extra})
        times.append(took)
        seen += len(p["users"])
        total = p["total"]
        if not p["pageInfo"]["hasNextPage"]:
            break
        after = p["pageInfo"]["endCursor"]
    assert seen == total, (seen, total)
    n = len(times)
    mid = n // 2
    ms = lambda t: f"{t * 1000:7.1f} ms"
    print(f"{label:10} {seen:7d} users in {n:4d} pages of {size}: first {ms(times[0])}, "
          f"middle (page {mid + 1}) {ms(times[mid])}, last {ms(times[-1])}, "
          f"median {ms(sorted(times)[mid])}, all {sum(times):.2f} s")
PY
