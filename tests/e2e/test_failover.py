"""Stores that fail over.

Sessions in Redis under Sentinel: a master, its replica and three sentinels on loopback. The server
finds the master through the sentinels; when the master is killed under sign-in traffic it follows the
failover, sign-ins fail only until the sentinels name the new master, and every sign-in it answered
keeps its session (each was confirmed by the replica before the answer).

Users in PostgreSQL with a standby: a multi-host URL with target_session_attrs=read-write reaches the
primary, and once the primary is gone and the standby promoted, the same pool works on the new primary.
"""
import threading
import time

import pytest
import requests

from accounts import login, new_address, profile, signup
from keyvane import KeyvaneServer
from private_services import PrivatePostgres, PrivateRedis, PrivateSentinel, PrivateStandby, wait_until

SIGNERS = 4


@pytest.fixture
def sentinel_set(tmp_path):
    """(master, replica, sentinels): every sentinel knows the replica and the other two."""
    started = []
    try:
        master = PrivateRedis(tmp_path / "master").start()
        started.append(master)
        replica = PrivateRedis(tmp_path / "replica", args=["--replicaof", "127.0.0.1", str(master.port)]).start()
        started.append(replica)
        wait_until(lambda: "master_link_status:up" in replica.cli("INFO", "replication"), 20, "the replica in sync")
        sentinels = []
        for i in range(3):
            sentinels.append(PrivateSentinel(tmp_path / f"sentinel{i}", master.port).start())
            started.append(sentinels[-1])
        wait_until(lambda: all("slaves=1,sentinels=3" in PrivateRedis._cli(s.port, "INFO", "sentinel")
                               for s in sentinels), 30, "the sentinels aware of the replica and of each other")
        yield master, replica, sentinels
    finally:
        for peer in reversed(started):
            peer.stop()


def test_a_killed_master_costs_sign_ins_only_until_the_failover(sentinel_set, tmp_path):
    master, replica, sentinels = sentinel_set
    url = "redis+sentinel://" + ",".join(f"127.0.0.1:{s.port}" for s in sentinels) + "/main"
    server = KeyvaneServer(tmp_path / "srv", env={"REDIS_URL": url, "DISABLE_EMAIL_VERICATION": "true",
                                                  "RATE_LIMITS": "off", "SESSION_MAX_PER_USER": "100000"}).start()
    try:
        users = [new_address("failover") for _ in range(SIGNERS)]
        for email in users:
            auth, r = signup(server.url, email)
            assert auth and auth["accessToken"], r.text

        # (start, access token) of each sign-in answered; the end of each that failed
        answered, failed = [], []
        stop = threading.Event()

        def sign_in(email):
            while not stop.is_set():
                at = time.monotonic()
                try:
                    auth, _ = login(server.url, email, timeout=15)
                except requests.RequestException:
                    auth = None
                if auth and auth.get("accessToken"):
                    answered.append((at, auth["accessToken"]))
                else:
                    failed.append(time.monotonic())

        signers = [threading.Thread(target=sign_in, args=(email,)) for email in users]
        for t in signers:
            t.start()
        try:
            wait_until(lambda: len(answered) >= 20, 30, "sign-ins before the kill")
            killed_at = time.monotonic()
            master.kill()
            wait_until(lambda: all(s.master()[1] == replica.port for s in sentinels), 60,
                       "every sentinel naming the replica")
            switched_at = time.monotonic()
            wait_until(lambda: sum(1 for at, _ in answered if at > switched_at) >= 20, 30, "sign-ins after the failover")
        finally:
            stop.set()
            for t in signers:
                t.join()

        assert all(end >= killed_at for end in failed), "a sign-in failed before the master was killed"
        window = (max(failed) - killed_at) if failed else 0.0
        print(f"\nsign-ins answered: {len(answered)}, failed: {len(failed)}; failures ended {window:.2f} s "
              f"after the kill; the sentinels named the new master {switched_at - killed_at:.2f} s after it")

        # Every session the server acknowledged is on the new master.
        lost = [tok for _, tok in answered if profile(server.url, tok, timeout=15)[0] is None]
        assert not lost, f"{len(lost)} of {len(answered)} acknowledged sessions lost"
        # The new master has no replica: session writes are no longer confirmed, and the log says so once.
        assert server.stderr().count("no Redis replica confirmed a session write") == 1, server.stderr()
    finally:
        server.stop()


def test_a_promoted_postgres_standby_takes_over_the_pool(tmp_path):
    with PrivatePostgres() as primary:
        standby = PrivateStandby(primary).start()
        try:
            url = (f"postgres://postgres@127.0.0.1:{primary.port},127.0.0.1:{standby.port}/keyvane"
                   "?target_session_attrs=read-write")
            server = KeyvaneServer(tmp_path / "srv", env={"DATABASE_TYPE": "postgres", "DATABASE_URL": url,
                                                          "DISABLE_EMAIL_VERICATION": "true", "RATE_LIMITS": "off",
                                                          "DATABASE_STATEMENT_TIMEOUT_SECONDS": "3"}).start()
            try:
                before = new_address("pg-failover")
                auth, r = signup(server.url, before)
                assert auth and auth["accessToken"], r.text
                wait_until(lambda: standby.query(f"select 1 from keyvane_users where email = '{before}'"), 20,
                           "the user replicated to the standby")

                primary.stop("immediate")
                standby.promote()
                # The pool's connections to the old primary are gone; fresh ones find the new primary.
                after = new_address("pg-failover")
                wait_until(lambda: (signup(server.url, after, timeout=15)[0] or {}).get("accessToken"), 60,
                           "a sign-up on the new primary")
                for email in (before, after):
                    auth, r = login(server.url, email, timeout=15)
                    assert auth and auth["accessToken"], r.text
                assert standby.query(f"select count(*) from keyvane_users where email in ('{before}', '{after}')") \
                    == [["2"]]
            finally:
                server.stop()
        finally:
            standby.close()
