"""Floods that used to flush a limit or push out someone else's state, against the real binary, on the
in-memory stores and on Redis: made-up clients through a trusted proxy, guesses from many addresses
against an owner who signed in before, wrong admin secrets, one account's sign-ins against a
stranger's session, and abandoned OAuth sign-ins against a stranger's callback. Every table bound is
shrunk by its setting so that a few dozen requests show what tens of thousands did.
"""
import re
import shutil
import subprocess
import time

import pytest
import requests

import helpers
from accounts import LOGIN, META, PASSWORD, PROFILE, error_message, field, gql, login, new_address, signup
from keyvane import ADMIN_SECRET, free_port
from private_services import missing, wait_until

REFUSAL = "too many attempts, try again later"
DEVICE_COOKIE = re.compile(helpers.DEVICE_COOKIE)
# Seven failures of one account from all clients lock it for a minute.
LOCKING = {"LOGIN_MAX_FAILURES_PER_ACCOUNT": 6, "LOGIN_WAIT_SECONDS": 30, "LOGIN_MAX_WAIT_SECONDS": 60,
           "DISABLE_EMAIL_VERICATION": "true"}


class SocketRedis:
    """A redis-server of this test on a unix socket (no port to pass around)."""

    def __init__(self, workdir):
        if not shutil.which("redis-server"):
            missing("redis-server")
        workdir.mkdir(parents=True, exist_ok=True)
        self.socket = workdir / "redis.sock"
        self.url = f"unix://{self.socket}?db=0"
        self.proc = subprocess.Popen(["redis-server", "--port", "0", "--unixsocket", str(self.socket), "--save", "",
                                      "--appendonly", "no", "--dir", str(workdir)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.cli("PING") == "PONG", 10, "redis answering")

    def cli(self, *args):
        return subprocess.run(["redis-cli", "-s", str(self.socket), "--raw", *args], capture_output=True, text=True,
                              timeout=10).stdout.rstrip("\n")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Store:
    def __init__(self, redis=None):
        self.redis = redis
        self.env = {"REDIS_URL": redis.url} if redis else {}


@pytest.fixture(params=["memory", "redis"])
def store(request, tmp_path):
    """The store under test: in memory, or a Redis of the test's own (store.env holds its REDIS_URL)."""
    if request.param == "memory":
        yield Store()
        return
    redis = SocketRedis(tmp_path / "redis")
    yield Store(redis)
    redis.stop()


def from_client(client, **headers):
    """Headers of a request that the trusted proxy in front of us (the peer 127.0.0.1) forwards for `client`."""
    return {"X-Forwarded-For": client, **headers}


def refused_for(r):
    """The retryAfter of a limit's refusal."""
    body = r.json()
    assert body["data"] is None, body
    [error] = body["errors"]
    assert error["message"] == REFUSAL and error["extensions"]["code"] == "RATE_LIMITED", body
    return error["extensions"]["retryAfter"]


def answers_at_once(srv):
    started = time.monotonic()
    r = gql(srv.url, META, timeout=5)
    assert field(r, "meta")["version"], r.text
    assert time.monotonic() - started < 2


def lock(srv, email, clients=7):
    for i in range(clients):
        _, r = login(srv.url, email, "guess", headers=from_client(f"203.0.113.{i}"))
        assert error_message(r) == "invalid password", r.text


def test_a_flood_of_made_up_clients_neither_clears_a_lockout_nor_gets_through(keyvane, store):
    # 40 entries for clients (a login takes two: its rate and its run of failures), 20 for accounts.
    srv = keyvane(env={**store.env, **LOCKING, "RATE_LIMIT_CLIENT_ENTRIES": 40, "RATE_LIMIT_ACCOUNT_ENTRIES": 20})
    jane = new_address("jane")
    assert signup(srv.url, jane, headers=from_client("192.0.2.1"))[0]  # one client entry
    lock(srv, jane)  # 14 more
    _, r = login(srv.url, jane, PASSWORD, headers=from_client("203.0.113.0"))
    assert refused_for(r) == 60

    outcomes = []
    for i in range(60):
        _, r = login(srv.url, new_address("nobody"), "guess", headers=from_client(f"198.51.100.{i}"))
        outcomes.append("refused" if r.json()["data"] is None and error_message(r) == REFUSAL else error_message(r))
    # Room for twelve more logins, then every new client is refused: none is let through unchecked.
    assert outcomes == ["user with this email not found"] * 12 + ["refused"] * 48, outcomes

    _, r = login(srv.url, jane, PASSWORD, headers=from_client("203.0.113.0"))
    assert 55 <= refused_for(r) <= 60, "the lock is still there"
    if store.redis:
        assert store.redis.cli("ZCARD", "keyvane_limits:table:clients") == "40"
        assert store.redis.cli("ZCARD", "keyvane_limits:table:accounts") == "13"  # jane and the twelve
    answers_at_once(srv)


def test_the_owner_with_a_device_cookie_logs_in_while_guesses_lock_the_account(keyvane, store):
    srv = keyvane(env={**store.env, **LOCKING})
    jane = new_address("jane")
    assert signup(srv.url, jane, headers=from_client("192.0.2.1"))[0]
    auth, r = login(srv.url, jane, PASSWORD, headers=from_client("192.0.2.1"))
    assert auth, r.text
    cookies = r.raw.headers.getlist("Set-Cookie")
    assert cookies[0].startswith("keyvane="), cookies
    [device] = [m.group(1) for m in map(DEVICE_COOKIE.fullmatch, cookies[1:]) if m]

    lock(srv, jane)  # the attackers' addresses
    _, r = login(srv.url, jane, PASSWORD, headers=from_client("192.0.2.1"))
    assert refused_for(r) == 60, "without the cookie the owner waits like everyone"
    other = new_address("other")
    assert signup(srv.url, other, headers=from_client("192.0.2.2"))[0]
    _, r = login(srv.url, other, PASSWORD, headers=from_client("192.0.2.2"))
    foreign = DEVICE_COOKIE.fullmatch(r.raw.headers.getlist("Set-Cookie")[1]).group(1)
    _, r = login(srv.url, jane, PASSWORD, headers=from_client("192.0.2.1", Cookie=f"keyvane_device={foreign}"))
    assert refused_for(r) == 60, "another account's cookie counts for nothing"

    auth, r = login(srv.url, jane, PASSWORD, headers=from_client("192.0.2.77", Cookie=f"keyvane_device={device}"))
    assert auth and auth["message"] == "Logged in successfully", r.text
    assert field(gql(srv.url, PROFILE, token=auth["accessToken"]), "profile")["email"] == jane
    # The attackers are still locked out.
    _, r = login(srv.url, jane, PASSWORD, headers=from_client("203.0.113.0"))
    assert refused_for(r) > 50
    answers_at_once(srv)


def test_guessing_the_admin_secret_is_refused_after_ten(keyvane, store):
    srv = keyvane(env=store.env)
    users = "{ users { id } }"
    for _ in range(3):
        assert field(gql(srv.url, users, headers=from_client("192.0.2.1", **{"x-keyvane-admin-secret": ADMIN_SECRET})),
                     "users") == []
    for i in range(10):
        r = gql(srv.url, users, headers=from_client("203.0.113.5", **{"x-keyvane-admin-secret": f"guess{i}"}))
        assert error_message(r) == "unauthorized", r.text
    r = gql(srv.url, users, headers=from_client("203.0.113.5", **{"x-keyvane-admin-secret": ADMIN_SECRET}))
    body = r.json()
    assert body["errors"][0]["message"] == REFUSAL and body["errors"][0]["extensions"] == \
        {"code": "RATE_LIMITED", "retryAfter": 6}, body
    # The administrator elsewhere is not held up.
    assert field(gql(srv.url, users, headers=from_client("192.0.2.1", **{"x-keyvane-admin-secret": ADMIN_SECRET})),
                 "users") == []
    answers_at_once(srv)


def test_one_accounts_sign_ins_end_only_its_own_oldest_sessions(keyvane, store):
    # Room for three sessions in memory in all, two per user.
    srv = keyvane(env={**store.env, "SESSION_MAX_PER_USER": 2, "SESSION_MAX_IN_MEMORY": 3, "RATE_LIMITS": "off",
                       "DISABLE_EMAIL_VERICATION": "true"})
    stranger, attacker = new_address("stranger"), new_address("attacker")
    theirs = signup(srv.url, stranger)[0]["accessToken"]
    tokens = [signup(srv.url, attacker)[0]["accessToken"]]
    for _ in range(3):
        helpers.next_second()  # sessions are stamped in whole seconds: each sign-in in a second of its own
        tokens.append(login(srv.url, attacker)[0]["accessToken"])
    assert field(gql(srv.url, PROFILE, token=theirs), "profile")["email"] == stranger
    for i, token in enumerate(tokens):
        r = gql(srv.url, PROFILE, token=token)
        if i < 2:
            assert error_message(r) == "unauthorized", (i, r.text)
        else:
            assert field(r, "profile")["email"] == attacker, (i, r.text)
    if store.redis:
        user_id = field(gql(srv.url, PROFILE, token=tokens[-1]), "profile")["id"]
        assert store.redis.cli("ZCARD", f"keyvane_sessions:{user_id}") == "2"
        assert len(store.redis.cli("KEYS", f"keyvane_session:{user_id}:*").split()) == 2
    answers_at_once(srv)


@pytest.fixture
def oauth_server(keyvane, provider, store):
    port = free_port()
    return keyvane(env={**store.env, **provider.settings(), "KEYVANE_URL": f"http://127.0.0.1:{port}",
                        "OAUTH_STATES_PER_CLIENT": 3, "OAUTH_STATES_MAX": 10, "RATE_LIMIT_BROWSER": "1000/1m"},
                   port=port)


def test_abandoned_oauth_sign_ins_do_not_break_a_strangers_callback(oauth_server, provider):
    srv = oauth_server
    redirect = "https://app.example.com/after"

    def begin(client):
        return requests.get(f"{srv.url}/oauth_login/google", params={"redirectURL": redirect},
                            headers=from_client(client), allow_redirects=False, timeout=30)

    started = begin("192.0.2.1")
    assert started.status_code == 307, started.text
    state_cookie = re.match(r"keyvane_oauth_state=([^;]+);", started.headers["Set-Cookie"]).group(1)

    # One client holds at most three sign-ins in flight; all clients together ten.
    statuses = [begin("203.0.113.1").status_code for _ in range(4)]
    assert statuses == [307, 307, 307, 429], statuses
    statuses = [begin(f"198.51.100.{i}").status_code for i in range(8)]
    assert statuses == [307] * 6 + [429] * 2, statuses
    refused = begin("198.51.100.99")
    assert (refused.status_code, refused.json()) == (429, {"error": "too many requests"})
    assert 590 <= int(refused.headers["Retry-After"]) <= 600
    assert "Set-Cookie" not in refused.headers

    provider.next_profile("google", {"sub": "1", "email": "ada@example.com", "email_verified": True,
                                     "given_name": "Ada", "family_name": "Lovelace"})
    authorized = requests.get(started.headers["Location"], allow_redirects=False, timeout=30)
    assert authorized.status_code == 302, authorized.text
    back = requests.get(authorized.headers["Location"], allow_redirects=False, timeout=30,
                        headers=from_client("192.0.2.1", Cookie=f"keyvane_oauth_state={state_cookie}"))
    assert (back.status_code, back.headers.get("Location")) == (307, redirect), back.text
    # Its state left: one sign-in more fits.
    assert begin("198.51.100.100").status_code == 307
    answers_at_once(srv)
