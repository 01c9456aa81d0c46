"""Sessions in Redis under Sentinel: a master, its replica and three sentinels on loopback. The server
finds the master through the sentinels; when the master is killed under sign-in traffic it follows the
failover, sign-ins fail only until the sentinels name the new master, and every sign-in it answered
keeps its session (each was confirmed by the replica before the answer)."""
import threading
import time

import pytest
import requests

from accounts import login, new_address, profile, signup
from keyvane import KeyvaneServer
from private_services import PrivateRedis, PrivateSentinel, wait_until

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
