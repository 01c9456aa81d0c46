"""A database server that stops answering without closing its connections
(frozen with SIGSTOP, as a hung host or a network partition looks): every
statement has a client-side deadline, so every request under traffic answers
within it (plus a second), none hangs, the client reads "internal server error"
while the log says "database statement timed out", and once the server answers
again the pool is whole.

The databases are private to each test (tests/support/private_services.py)."""
import signal
import threading
import time

import pytest
import requests

from accounts import NO_STORE, login, new_address, profile, signup
from private_services import PrivateMariadb, PrivatePostgres, postgres_freeze, wait_until
from traffic import Traffic

TIMEOUT = 3  # DATABASE_STATEMENT_TIMEOUT_SECONDS of these servers
TIMED_OUT = "database statement timed out"
INTERNAL = "internal server error"
METRICS = {"Authorization": "Bearer stuck-db-metrics"}


def frozen_traffic(srv, freeze, thaw):
    """Runs traffic, freezes the database for a while, thaws it; returns the calls made."""
    email = new_address("stuck")
    auth, r = signup(srv.url, email)
    assert auth, r.text
    with Traffic(srv.url, email, threads=6, timeout=TIMEOUT + 20, join_seconds=60) as traffic:
        traffic.wait_for("a call before the freeze")
        freeze()
        frozen_at = time.time()
        try:
            # Long enough for a login to start and end inside it: a login in flight at the freeze
            # answers once its sign-in's audit write times out, and the profile after it times out.
            time.sleep(3 * TIMEOUT + 2)
        finally:
            thaw()
        thawed_at = time.time()
        # Back to normal by itself, without a restart.
        wait_until(lambda: any(c.op == "profile" and c.start > thawed_at and c.answer for c in traffic.calls),
                   TIMEOUT + 15, "a successful profile after the thaw")
    return traffic.calls, frozen_at, email


def check_calls(calls, frozen_at, log):
    during = [c for c in calls if c.start >= frozen_at - 0.5]
    assert during, calls
    slow = [c for c in calls if c.end - c.start > TIMEOUT + 1]
    assert not slow, f"calls over the deadline plus a second: {slow[:5]}"
    assert not [c for c in calls if c.status is None], calls
    errors = {c.error for c in calls if not c.answer}
    # A login is no exception: a database that does not answer is no missing user.
    assert INTERNAL in errors and not errors & {"user with this email not found", TIMED_OUT}, errors
    failed_logins = [c for c in during if c.op == "login" and not c.answer]
    assert failed_logins and all(c.error == INTERNAL for c in failed_logins), failed_logins[:5]
    assert all(c.answer or c.error for c in calls)
    assert TIMED_OUT in log


def check_pool_whole(srv, email):
    # Every connection of the pool works again: more requests at once than it holds connections.
    results = []

    def one():
        auth, r = login(srv.url, email, timeout=30)
        results.append(bool(auth) and bool(profile(srv.url, auth["accessToken"], timeout=30)[0]))
    size = pool_size(srv)
    assert size == 8
    threads = [threading.Thread(target=one) for _ in range(2 * size)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == [True] * (2 * size)
    text = requests.get(srv.url + "/metrics", headers=METRICS, timeout=10).text
    assert "keyvane_database_pool_in_use 0\n" in text
    timeouts = [line for line in text.splitlines() if line.startswith("keyvane_database_statement_timeouts_total ")]
    assert timeouts and float(timeouts[0].split()[1]) > 0, timeouts
    assert requests.get(srv.url + "/readyz", timeout=10).status_code == 200


def server_env(db_type, url):
    # Traffic from one address: the login limits would refuse it before it reaches the database.
    # A remote database's pool holds a connection per blocking-pool thread: 8 here.
    return {"DATABASE_TYPE": db_type, "DATABASE_URL": url, "DATABASE_STATEMENT_TIMEOUT_SECONDS": TIMEOUT,
            "METRICS_TOKEN": "stuck-db-metrics", "RATE_LIMITS": "off", "HTTP_WORKER_THREADS": "8"}


def pool_size(srv):
    text = requests.get(srv.url + "/metrics", headers=METRICS, timeout=10).text
    sizes = [line for line in text.splitlines() if line.startswith("keyvane_database_pool_size ")]
    assert sizes, text
    return int(float(sizes[0].split()[1]))


def test_frozen_postgres_times_out_every_request_and_recovers(keyvane):
    with PrivatePostgres() as pg:
        srv = keyvane(env=server_env("postgres", pg.url))
        calls, frozen_at, email = frozen_traffic(srv, lambda: postgres_freeze(pg, signal.SIGSTOP),
                                                 lambda: postgres_freeze(pg, signal.SIGCONT))
        check_calls(calls, frozen_at, srv.stderr())
        check_pool_whole(srv, email)
        # The connections shut at their deadline are gone on the server too; the pool keeps at most its size.
        others = "FROM pg_stat_activity WHERE datname = 'keyvane' AND pid <> pg_backend_pid()"
        try:
            size = pool_size(srv)
            wait_until(lambda: int(pg.query("SELECT count(*) " + others)[0][0]) <= size, 20,
                       "at most the pool's connections")
        except TimeoutError:
            raise AssertionError(pg.query("SELECT pid, state, backend_start, query " + others))


def test_frozen_mariadb_times_out_every_request_and_recovers(keyvane):
    with PrivateMariadb() as my:
        srv = keyvane(env=server_env("mysql", my.url))
        calls, frozen_at, email = frozen_traffic(srv, my.freeze, my.thaw)
        check_calls(calls, frozen_at, srv.stderr())
        check_pool_whole(srv, email)


def test_readyz_reports_a_frozen_database_within_its_deadline(keyvane):
    with PrivatePostgres() as pg:
        srv = keyvane(env=server_env("postgres", pg.url))
        assert requests.get(srv.url + "/readyz", timeout=10).status_code == 200
        postgres_freeze(pg, signal.SIGSTOP)
        try:
            start = time.time()
            r = requests.get(srv.url + "/readyz", timeout=10)
            took = time.time() - start
        finally:
            postgres_freeze(pg, signal.SIGCONT)
        assert r.status_code == 503 and r.json()["checks"]["database"] == "timeout", r.text
        assert took < 3.5, took
        wait_until(lambda: requests.get(srv.url + "/readyz", timeout=10).status_code == 200, 15, "ready again")


BUSY = "server is busy, try again"


def signup_loop(url, until, calls, lock):
    while time.time() < until:
        start = time.time()
        try:
            auth, r = signup(url, new_address("frozen"), timeout=TIMEOUT + 30)
            errors = r.json().get("errors") or [{}]
            outcome = (r.status_code, errors[0].get("message"), (errors[0].get("extensions") or {}).get("code"))
        except requests.RequestException as e:
            outcome = (None, f"request failed: {e}", None)
        with lock:
            calls.append((round(time.time() - start, 3), *outcome))
        time.sleep(0.05)  # a refusal comes at once: no need to flood the log with them


def test_a_frozen_postgres_holds_up_only_what_needs_it(keyvane):
    # Sign-ups beyond the pool and its wait queue (8 connections, 4 waiting) run in a loop while
    # the database is frozen. Each ends within its statement deadline, the wait for a connection
    # and the reopening of one that the deadline shut included; past the queue they are refused at
    # once with BUSY; what needs no database answers meanwhile.
    with PrivatePostgres() as pg:
        srv = keyvane(env={**server_env("postgres", pg.url), "DATABASE_MAX_WAITING": "4"})
        assert pool_size(srv) == 8
        postgres_freeze(pg, signal.SIGSTOP)
        calls, lock = [], threading.Lock()
        try:
            until = time.time() + 3 * TIMEOUT
            waiting = [threading.Thread(target=signup_loop, args=(srv.url, until, calls, lock)) for _ in range(24)]
            for t in waiting:
                t.start()
            time.sleep(TIMEOUT + 0.5)  # past the first deadlines: the pool's connections are shut and reopened
            answers = []
            for method, path, body in NO_STORE * 3:
                start = time.time()
                r = requests.request(method, srv.url + path, json=body, timeout=TIMEOUT + 30)
                answers.append((path, round(time.time() - start, 3), r.status_code))
            for t in waiting:
                t.join(TIMEOUT + 60)
        finally:
            postgres_freeze(pg, signal.SIGCONT)
        assert all(status == 200 and took < 1 for _, took, status in answers), answers
        assert calls and all(status == 200 for _, status, _, _ in calls), calls
        outcomes = {(message, code) for _, _, message, code in calls}
        assert outcomes <= {(INTERNAL, "INTERNAL"), (BUSY, "BUSY")}, outcomes
        assert (BUSY, "BUSY") in outcomes and (INTERNAL, "INTERNAL") in outcomes, outcomes
        # A generous bound: the deadline plus a reconnect (twice the deadline) was the fault.
        slow = [c for c in calls if c[0] > TIMEOUT + 1.5]
        assert not slow, slow
        # Refused at once: not one refusal waited out a deadline.
        assert all(took < TIMEOUT for took, _, message, _ in calls if message == BUSY), calls
        # Back to normal by itself once the database answers.
        wait_until(lambda: signup(srv.url, new_address("thawed"), timeout=30)[0], TIMEOUT + 15, "a sign-up")
