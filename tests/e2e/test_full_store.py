"""A store that cannot take a write: nothing is acknowledged that was not stored.

The server runs with a small limit on the size of the files it may write
(RLIMIT_FSIZE, with SIGXFSZ ignored as a full disk would leave it), so that
SQLite's write-ahead log stops growing part-way through the test.
"""
import resource
import signal
import sqlite3

import requests

SIGNUP = "mutation ($p: SignUpInput!) { signup(params: $p) { message } }"
FILE_LIMIT = 512 * 1024


def limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_LIMIT, FILE_LIMIT))


def test_sign_ups_on_a_full_sqlite_file_are_stored_or_refused(keyvane, tmp_path):
    srv = keyvane(env={"RATE_LIMITS": "off"}, preexec_fn=limit_file_size)
    acknowledged, refused = [], []
    filler = "x" * 2000  # a row of a few kilobytes: the log fills within a few hundred sign-ups
    for i in range(400):
        email = f"full{i}@example.com"
        r = srv.gql(SIGNUP, {"p": {"email": email, "password": "correct horse", "confirmPassword": "correct horse",
                                   "image": filler, "firstName": "F" * 200, "lastName": "L" * 200}})
        body = r.json()
        if body.get("data") and body["data"]["signup"]:
            acknowledged.append(email)
        else:
            refused.append(email)
        if len(refused) >= 20:
            break
    # The server still serves what needs no write.
    r = requests.post(srv.url + "/graphql", json={"query": "{ meta { version } }"}, timeout=5)
    assert r.status_code == 200 and r.json()["data"]["meta"]["version"]
    srv.stop()
    with sqlite3.connect(tmp_path / "srv0" / "keyvane.db") as db:
        stored = {row[0] for row in db.execute("SELECT email FROM keyvane_users")}
    assert [e for e in acknowledged if e not in stored] == [], "acknowledged and lost"
    assert refused, "the file limit was never reached"
    assert [e for e in refused if e in stored] == []
    assert "full" in srv.stderr()  # the failed write is logged
