"""Concurrency through the real binary: a short run of the mixed load of
bench/load_mixed.py (sign-up, login, token, profile on 200 connections) with its
checks that no write is lost, and simultaneous sign-ups of one new address on
each database back end.
"""
import re
import subprocess
import sys
import threading
from pathlib import Path
from urllib.parse import urlparse

import pytest

from accounts import SIGNUP, error_message, field, gql, log_lines, new_address, PASSWORD
from helpers import service_url_or_skip
from private_services import SmtpSink, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import load_mixed  # noqa: E402

ALREADY = "you have already signed up. Please login"
MAILED = "Verification email has been sent. Please check your inbox"
VERIFY = "mutation ($p: VerifyEmailInput!) { verifyEmail(params: $p) { message } }"


def test_mixed_load_loses_no_write(tmp_path):
    """Two short rounds against one server on PostgreSQL and Redis: no 5xx, no failed request, every
    successful sign-up in the database, every successful login in Redis. Memory is reported, not
    checked: its growth is a figure of the benchmark (bench/load_mixed.py), which depends on the
    machine's load."""
    lines = []
    with load_mixed.Topology(tmp_path) as topo:
        report = load_mixed.run(topo, duration=5, connections=200, runs=2, pairs=30, out=lines.append,
                                max_growth_mib=None)
        assert topo.servers[0].proc.poll() is None
    assert report["ok"], "\n".join(lines)
    assert all(r["signups"] > 0 and r["sessions_checked"] > 0 for r in report["rounds"]), "\n".join(lines)


# --- simultaneous sign-ups of one address ---------------------------------------------

def database(kind, tmp_path):
    """(server settings, query function) for a back end; the shared servers of scripts/services.sh."""
    if kind == "sqlite":
        import sqlite3
        path = tmp_path / "srv0" / "keyvane.db"

        def query(sql):
            with sqlite3.connect(path, timeout=30) as db:
                return [list(map(str, row)) for row in db.execute(sql)]
        return {}, query
    url = service_url_or_skip({"postgres": "KEYVANE_TEST_POSTGRES_URL", "mysql": "KEYVANE_TEST_MYSQL_URL"}[kind])
    if kind == "postgres":
        def query(sql):
            out = subprocess.run(["psql", url, "-X", "-q", "-A", "-t", "-F", "\t", "-c", sql], capture_output=True,
                                 text=True, check=True)
            return [line.split("\t") for line in out.stdout.splitlines() if line]
    else:
        u = urlparse(url)

        def query(sql):
            out = subprocess.run(["mariadb", "--no-defaults", "-h", u.hostname, "-P", str(u.port), "-u", u.username,
                                  f"-p{u.password}", "-N", "-B", u.path.lstrip("/"), "-e", sql],
                                 capture_output=True, text=True, check=True)
            return [line.split("\t") for line in out.stdout.splitlines() if line]
    return {"DATABASE_TYPE": kind, "DATABASE_URL": url}, query


def simultaneous_signups(url, emails, per_address=2):
    """Sign-ups of each address, all released at the same moment; {email: [responses]}."""
    barrier = threading.Barrier(len(emails) * per_address)
    answers = {e: [] for e in emails}
    lock = threading.Lock()

    def one(email):
        barrier.wait()
        r = gql(url, SIGNUP, {"p": {"email": email, "password": PASSWORD, "confirmPassword": PASSWORD}})
        with lock:
            answers[email].append(r)

    threads = [threading.Thread(target=one, args=(e,)) for e in emails for _ in range(per_address)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return answers


@pytest.mark.parametrize("kind", ["sqlite", "postgres", "mysql"])
def test_simultaneous_signups_of_one_address_leave_one_account(keyvane, tmp_path, kind):
    """Email verification off: each address ends with one row; every sign-up answers success with that
    row's id, or finds the account the other one had just stored (verified) already."""
    env, query = database(kind, tmp_path)
    srv = keyvane(env={**env, "DISABLE_EMAIL_VERICATION": "true", "RATE_LIMITS": "off"})
    emails = [new_address(f"twice-{i}") for i in range(20)]
    answers = simultaneous_signups(srv.url, emails)
    for email in emails:
        rows = query(f"select id from keyvane_users where email = '{email}'")
        assert len(rows) == 1, (email, rows)
        ids = set()
        for r in answers[email]:
            got = field(r, "signup")
            if got is None:
                assert error_message(r) == ALREADY, r.text
            else:
                assert got["message"] == "Signed up successfully.", r.text
                ids.add(got["user"]["id"])
        assert ids == {rows[0][0]}, (email, rows, [r.text for r in answers[email]])


@pytest.mark.parametrize("kind", ["sqlite", "postgres", "mysql"])
def test_simultaneous_signups_with_verification_leave_one_request(keyvane, tmp_path, kind):
    """Email verification on: both sign-ups answer that a mail was sent; one user row and one
    verification request remain, and of the mailed links exactly the stored one verifies."""
    env, query = database(kind, tmp_path)
    with SmtpSink(tmp_path / "smtp") as sink:
        srv = keyvane(env={**env, **sink.env(), "RATE_LIMITS": "off"})
        emails = [new_address(f"twice-mail-{i}") for i in range(10)]
        answers = simultaneous_signups(srv.url, emails)
        for email in emails:
            assert [(field(r, "signup") or {}).get("message") for r in answers[email]] == [MAILED, MAILED], \
                [r.text for r in answers[email]]
            ids = {field(r, "signup")["user"]["id"] for r in answers[email]}
            assert [[i] for i in ids] == query(f"select id from keyvane_users where email = '{email}'")
        wait_until(lambda: len(sink.messages()) == 2 * len(emails), 30, "every mail")
        mailed = {}
        for m in sink.messages():
            token = re.search(r"verify_email\?token=([\w.-]+)", m["body"]).group(1)
            mailed.setdefault(m["rcpt_tos"][0], []).append(token)
        for email in emails:
            stored = query(f"select token from keyvane_verification_requests where email = '{email}'")
            assert len(stored) == 1 and stored[0][0] in mailed[email], (email, stored, mailed[email])
            # A superseded token (tokens made in the same second are the same) finds no request.
            for superseded in set(mailed[email]) - {stored[0][0]}:
                assert error_message(gql(srv.url, VERIFY, {"p": {"token": superseded}})) == "invalid token"
            r = gql(srv.url, VERIFY, {"p": {"token": stored[0][0]}})
            assert field(r, "verifyEmail")["message"] == "Email verified successfully.", r.text
        assert not log_lines(srv.stderr(), "smtp error: .*")
