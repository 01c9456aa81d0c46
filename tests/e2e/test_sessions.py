"""Sessions against the real binary: one per sign-in, listed and ended one by one or
all at once, tokens bound to their own session. Each case runs on three set-ups:
in memory, with Redis, and two instances on one Redis (and one PostgreSQL), the
requests of a case going to the instances in turn.
"""
import contextlib
import re
import time

import pytest

from accounts import PROFILE, TOKEN, error_message, field, gql, login, logout, new_address, set_cookies, signup
from helpers import service_url_or_skip
from keyvane import ADMIN_SECRET, KeyvaneServer
from private_services import PrivateRedis, wait_until
from tokens import claims, resign, sign

SESSIONS = "{ sessions { id createdAt lastUsedAt userAgent clientAddress current } }"
REVOKE = "mutation ($p: RevokeSessionInput!) { revokeSession(params: $p) { message } }"
REVOKE_USER = "mutation ($p: RevokeUserSessionsInput!) { revokeUserSessions(params: $p) { message } }"
UPDATE = "mutation ($p: UpdateProfileInput!) { updateProfile(params: $p) { message } }"
RESET = "mutation ($p: ResetPassowrdInput!) { resetPassword(params: $p) { message } }"
FORGOT = "mutation ($p: ForgotPasswordInput!) { forgotPassword(params: $p) { message } }"
REQUESTS = "{ verificationRequests { token email } }"
PASSWORD = "correct horse battery"
SID = re.compile(r"[A-Za-z0-9_-]{22}")


class Setup:
    """The servers of one set-up; url(i) is the instance that serves the i-th call of a case."""

    def __init__(self, name, servers, redis=None):
        self.name, self.servers, self.redis = name, servers, redis

    def url(self, i=0):
        return self.servers[i % len(self.servers)].url


@pytest.fixture(scope="module", params=["memory", "redis", "two instances"])
def setup(request, tmp_path_factory):
    tmp = tmp_path_factory.mktemp(request.param.replace(" ", "_"))
    # Every case of the module logs in from one address on the same servers: no rate limits here.
    env = {"ENV": "development", "RATE_LIMITS": "off"}
    n = 1
    if request.param == "two instances":
        pg = service_url_or_skip("KEYVANE_TEST_POSTGRES_URL")
        # One service behind one address: the tokens' issuer and audience.
        env.update(DATABASE_TYPE="postgres", DATABASE_URL=pg, KEYVANE_URL="http://127.0.0.1")
        n = 2
    # Whatever has started stops again, also when a later start fails.
    with contextlib.ExitStack() as started:
        redis = None
        if request.param != "memory":
            redis = started.enter_context(PrivateRedis(tmp / "redis"))
            env["REDIS_URL"] = redis.url
        servers = []
        for i in range(n):
            srv = KeyvaneServer(tmp / f"srv{i}", env=env)
            started.callback(srv.stop)
            servers.append(srv.start())
        yield Setup(request.param, servers, redis)


def agent(name):
    return {"User-Agent": name}


def signed_up(setup, device="phone"):
    """A new account (verification is off: the sign-up signs in); gives (email, user id, access token)."""
    email = new_address("sessions")
    auth, r = signup(setup.url(0), email, headers=agent(device))
    assert auth and auth["accessToken"], r.text
    return email, auth["user"]["id"], auth["accessToken"]


def logged_in(setup, email, i=1, device="laptop", password=PASSWORD):
    auth, r = login(setup.url(i), email, password, headers=agent(device))
    assert auth and auth["message"] == "Logged in successfully", r.text
    return auth["accessToken"]


def sessions(setup, token, i=0):
    r = gql(setup.url(i), SESSIONS, token=token)
    return field(r, "sessions"), r


def refused(setup, token, i=0, ops=((PROFILE, "profile"), (TOKEN, "token"), (SESSIONS, "sessions"))):
    """Every operation in `ops` answers "unauthorized" to `token`."""
    for n, (query, name) in enumerate(ops):
        r = gql(setup.url(i + n), query, token=token)
        assert field(r, name) is None and error_message(r) == "unauthorized", (name, r.text)
    return True


def serves(setup, token, i=0):
    got, r = sessions(setup, token, i)
    assert got is not None, r.text
    return got


def revoke(setup, token, sid, i=0):
    r = gql(setup.url(i), REVOKE, {"p": {"id": sid}}, token=token)
    return field(r, "revokeSession"), r


def test_two_devices_see_both_sessions_revoke_one_and_logout_ends_both(setup):
    email, user_id, phone = signed_up(setup, "phone/1.0")
    # Sessions are stamped in whole seconds: the laptop's starts in a later one than the phone's.
    wait_until(lambda: time.time() >= claims(phone)["iat"] + 1, 5, "the next second")
    laptop = logged_in(setup, email, device="laptop/2.0")
    phone_sid, laptop_sid = claims(phone)["sid"], claims(laptop)["sid"]
    assert SID.fullmatch(phone_sid) and SID.fullmatch(laptop_sid) and phone_sid != laptop_sid
    if setup.redis:  # the user's entry holds the latest refresh token
        assert claims(session_refresh(setup, user_id))["sid"] == laptop_sid

    # Each device sees both, newest first, and itself as the current one.
    for i, (token, current) in enumerate(((phone, phone_sid), (laptop, laptop_sid))):
        got = serves(setup, token, i)
        assert [s["id"] for s in got] == [laptop_sid, phone_sid]
        assert got[0]["createdAt"] > got[1]["createdAt"]
        assert [s["id"] for s in got if s["current"]] == [current]
        by_id = {s["id"]: s for s in got}
        assert by_id[phone_sid]["userAgent"] == "phone/1.0"
        assert by_id[laptop_sid]["userAgent"] == "laptop/2.0"
        for s in got:
            assert s["clientAddress"] == "127.0.0.1"
            assert abs(s["createdAt"] - time.time()) < 30 and s["lastUsedAt"] == s["createdAt"]

    # The laptop ends the phone's session: the phone is out, the laptop goes on.
    assert revoke(setup, laptop, phone_sid, 1)[0] == {"message": "Session revoked"}
    assert refused(setup, phone)
    assert [s["id"] for s in serves(setup, laptop)] == [laptop_sid]
    # An id that is not one of the caller's live sessions.
    other_email, _, other = signed_up(setup)
    for sid in (phone_sid, claims(other)["sid"], "no-such-session", ""):
        out, r = revoke(setup, laptop, sid)
        assert out is None and error_message(r) == "session not found", (sid, r.text)
    assert serves(setup, other)  # the other user's session was not touched

    # Behind a proxy in TRUSTED_PROXIES (loopback by default), the address it reports.
    proxied, r = login(setup.url(0), email, headers={**agent("proxied"), "X-Forwarded-For": "203.0.113.9"})
    assert proxied, r.text
    got = {s["id"]: s for s in serves(setup, laptop)}[claims(proxied["accessToken"])["sid"]]
    assert got["clientAddress"] == "203.0.113.9" and got["userAgent"] == "proxied"
    assert revoke(setup, laptop, got["id"])[0]
    # A long user agent is kept to its first 256 bytes, never half a character.
    long_agent, r = login(setup.url(1), email, headers={"User-Agent": ("\u00e9" * 150 + "x").encode()})
    assert long_agent, r.text
    got = {s["id"]: s for s in serves(setup, laptop)}[claims(long_agent["accessToken"])["sid"]]
    assert got["userAgent"] == "\u00e9" * 128
    assert revoke(setup, laptop, got["id"])[0]

    # Logout ends every session of the caller.
    phone = logged_in(setup, email, 0, "phone/1.0")
    assert len(serves(setup, phone)) == 2
    out, r = logout(setup.url(1), laptop)
    assert out == {"message": "Logged out successfully"}, r.text
    assert refused(setup, laptop) and refused(setup, phone, 1)
    # Revoking one's own current session clears the cookie too.
    phone = logged_in(setup, email, 0, "phone/1.0")
    out, r = revoke(setup, phone, claims(phone)["sid"], 1)
    assert out == {"message": "Session revoked"} and set_cookies(r)[0].startswith("keyvane=;"), r.text
    assert refused(setup, phone)


def session_refresh(setup, user_id):
    """The refresh token stored under the user's id (Redis set-ups only)."""
    return setup.redis.cli("GET", f"keyvane_{user_id}") if setup.redis else None


def reset_token(setup, email, i=0):
    out, r = (lambda r: (field(r, "forgotPassword"), r))(gql(setup.url(i), FORGOT, {"p": {"email": email}}))
    assert out, r.text
    r = gql(setup.url(i), REQUESTS, headers={"x-keyvane-admin-secret": ADMIN_SECRET})
    return next(v["token"] for v in field(r, "verificationRequests") if v["email"] == email)


def test_a_reset_ends_every_session_and_old_tokens_are_neither_accepted_nor_renewed(setup):
    email, _, phone = signed_up(setup)
    laptop = logged_in(setup, email)
    # An expired token of a live session is renewed within that session...
    expired = resign(phone, exp=int(time.time()) - 600)
    renewed, r = (lambda r: (field(r, "token"), r))(gql(setup.url(1), TOKEN, token=expired))
    assert renewed and claims(renewed["accessToken"])["sid"] == claims(phone)["sid"], r.text

    token = reset_token(setup, email)
    r = gql(setup.url(1), RESET, {"p": {"token": token, "password": "n3w pass", "confirmPassword": "n3w pass"}})
    assert field(r, "resetPassword") == {"message": "Password updated successfully."}, r.text

    # ...but never again once its session has ended, whatever the token's state.
    for t in (phone, laptop, renewed["accessToken"], expired):
        assert refused(setup, t, ops=((TOKEN, "token"),))
    assert refused(setup, phone) and refused(setup, laptop, 1)
    # A new login is a session of its own; the old tokens stay refused.
    fresh = logged_in(setup, email, password="n3w pass")
    assert len(serves(setup, fresh)) == 1
    assert refused(setup, expired, ops=((TOKEN, "token"),)) and refused(setup, phone)


def test_a_password_change_keeps_only_the_callers_session(setup):
    email, _, phone = signed_up(setup)
    laptop = logged_in(setup, email)
    tablet = logged_in(setup, email, 0, "tablet")
    r = gql(setup.url(1), UPDATE, {"p": {"oldPassword": PASSWORD, "newPassword": "n3w pass",
                                         "confirmNewPassword": "n3w pass"}}, token=laptop)
    assert field(r, "updateProfile") == {"message": "Profile details updated successfully."}, r.text
    assert [s["id"] for s in serves(setup, laptop)] == [claims(laptop)["sid"]]
    assert refused(setup, phone) and refused(setup, tablet, 1)
    # An email change ends them all, the caller's included.
    r = gql(setup.url(0), UPDATE, {"p": {"email": new_address("changed"), "oldPassword": "n3w pass"}}, token=laptop)
    assert field(r, "updateProfile") is not None, r.text
    # (token looks the user up by the token's address first, which is no one's now)
    assert refused(setup, laptop, 1, ops=((PROFILE, "profile"), (SESSIONS, "sessions")))


def test_a_token_made_before_sessions_works_once_and_is_renewed_into_a_session(setup):
    """A token without "sid", signed in the test with the server's secret, as tokens were made before."""
    email, user_id, token = signed_up(setup)
    assert logout(setup.url(0), token)[0]
    now = int(time.time())

    def legacy(kind, left):
        return sign({"exp": now + left, "token_type": kind, "email": email, "id": user_id})

    old_access = legacy("access_token", 1800)
    if setup.redis is None:
        # In memory nothing outlives a restart, so no user's latest sign-in predates sessions.
        assert refused(setup, old_access)
        return
    # The state a server of before left: the user's entry holds a refresh token without "sid".
    assert setup.redis.cli("SET", f"keyvane_{user_id}", legacy("refresh_token", 86400)) == "OK"

    # Expired, it is never renewed.
    expired = legacy("access_token", -60)
    assert refused(setup, expired, ops=((TOKEN, "token"),))
    got, r = (lambda r: (field(r, "profile"), r))(gql(setup.url(1), PROFILE, token=old_access))
    assert got and got["email"] == email, r.text
    renewed, r = (lambda r: (field(r, "token"), r))(gql(setup.url(0), TOKEN, token=old_access))
    assert renewed, r.text
    new = renewed["accessToken"]
    assert SID.fullmatch(claims(new)["sid"]) and renewed["accessTokenExpiresAt"] >= now + 3600 - 5
    assert [(s["id"], s["current"]) for s in serves(setup, new, 1)] == [(claims(new)["sid"], True)]
    assert claims(session_refresh(setup, user_id))["sid"] == claims(new)["sid"]
    # Renewed once: from now on the old token counts no more.
    assert refused(setup, old_access)


def test_the_administrator_ends_every_session_of_a_user(setup):
    email, user_id, phone = signed_up(setup)
    laptop = logged_in(setup, email)
    _, _, bystander = signed_up(setup)
    cases = [
        ({}, "unauthorized"),
        ({"x-keyvane-admin-secret": "wrong"}, "unauthorized"),
        ({"x-keyvane-admin-secret": ADMIN_SECRET, "user": "12a"}, "invalid user id"),
    ]
    for headers, error in cases:
        target = headers.pop("user", user_id)
        r = gql(setup.url(0), REVOKE_USER, {"p": {"id": target}}, token=laptop, headers=headers)
        assert field(r, "revokeUserSessions") is None and error_message(r) == error, (headers, r.text)
    assert len(serves(setup, laptop)) == 2, "a refused revocation ends nothing"

    r = gql(setup.url(1), REVOKE_USER, {"p": {"id": user_id}}, headers={"x-keyvane-admin-secret": ADMIN_SECRET})
    assert field(r, "revokeUserSessions") == {"message": "Sessions revoked"}, r.text
    assert refused(setup, phone) and refused(setup, laptop, 1)
    assert serves(setup, bystander)
    if setup.redis:
        assert setup.redis.cli("EXISTS", f"keyvane_{user_id}", f"keyvane_sessions:{user_id}") == "0"


@pytest.mark.parametrize("setup", ["redis", "two instances"], indirect=True)  # a Redis layout
def test_redis_keys_of_a_user_with_two_sessions(setup):
    email, user_id, phone = signed_up(setup)
    logged_in(setup, email)
    mine = re.compile(rf"keyvane_({user_id}|sessions:{user_id}|session:{user_id}:.*)")
    keys = sorted(k for k in setup.redis.cli("--scan", "--pattern", "keyvane_*").split("\n") if mine.fullmatch(k))
    sids = sorted(s["id"] for s in serves(setup, phone))
    assert keys == sorted([f"keyvane_{user_id}", f"keyvane_sessions:{user_id}"] +
                          [f"keyvane_session:{user_id}:{sid}" for sid in sids]), keys
    ttl = {k: int(setup.redis.cli("TTL", k)) for k in keys}
    assert ttl.pop(f"keyvane_{user_id}") == -1  # the user's entry, as it always was
    for k, t in ttl.items():
        assert 30 * 86400 - 60 < t <= 30 * 86400 + 1, (k, t)
    fields = setup.redis.cli("HGETALL", f"keyvane_session:{user_id}:{sids[0]}").split("\n")
    assert fields[0::2] == ["created", "last_used", "expires", "user_agent", "client_address"]
    print("\n".join(f"{k}  TTL {int(setup.redis.cli('TTL', k))}" for k in keys))


@pytest.mark.parametrize("store", ["memory", "redis"])
def test_a_session_unused_for_the_idle_time_ends(tmp_path, store):
    env = {"ENV": "development", "RATE_LIMITS": "off", "SESSION_IDLE_DAYS": "0.00002"}  # 1.7 s, kept as 2
    redis = None
    if store == "redis":
        redis = PrivateRedis(tmp_path / "redis").start()
        env["REDIS_URL"] = redis.url
    srv = KeyvaneServer(tmp_path / "srv", env=env).start()
    try:
        setup = Setup(store, [srv], redis)
        email, _, idle = signed_up(setup)
        assert serves(setup, idle)
        time.sleep(4)
        assert refused(setup, idle)
        fresh = logged_in(setup, email, 0)
        assert [s["id"] for s in serves(setup, fresh)] == [claims(fresh)["sid"]]
        if redis:
            # The idle session's key has expired by itself.
            assert redis.cli("--scan", "--pattern", "keyvane_session:*") == \
                f"keyvane_session:{claims(fresh)['id']}:{claims(fresh)['sid']}"
    finally:
        srv.stop()
        if redis:
            redis.stop()
