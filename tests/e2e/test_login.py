"""Login, logout, token renewal and profile through the real binary.

Users are written straight into the server's SQLite file (the password hash made
by keyvane-token-tool, i.e. the server's own bcrypt); tokens with a chosen
expiry are signed here with the server's secret, so the renewal cases need no
clock of the server's. The main flow runs once on the in-memory store and once
on the real Redis server (KEYVANE_TEST_REDIS_URL).
"""
import functools
import os
import random
import re
import sqlite3
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import helpers
from helpers import bcrypt_hash, error_of, redis_url_or_skip, session_cookie, set_cookies
from keyvane import JWT_SECRET
from private_services import PrivateRedis
from tokens import claims, sign

TIMESTAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
VERIFIED_AT = 1_700_000_000

USER_FIELDS = "id email signupMethod firstName lastName emailVerifiedAt image createdAt updatedAt"
TOKEN = "{ token { message accessToken accessTokenExpiresAt user { %s } } }" % USER_FIELDS
PROFILE = "{ profile { %s } }" % USER_FIELDS
LOGOUT = "mutation { logout { message } }"
login = functools.partial(helpers.login, selection="message accessToken accessTokenExpiresAt user { %s }" % USER_FIELDS)


# --- helpers ---------------------------------------------------------------

def seed_user(srv, email, password="", signup_method="basic_auth", verified_at=VERIFIED_AT, first_name="Jane"):
    """Writes a user row into the server's database; returns the row as a dict.

    The id is random and large so that parallel tests sharing one Redis never
    touch each other's session entries."""
    user = {
        "id": random.randrange(10**9, 2 * 10**9),
        "first_name": first_name,
        "last_name": "",
        "email": email,
        "password": bcrypt_hash(password) if password else "",
        "signup_method": signup_method,
        "email_verified_at": verified_at,
        "created_at": 1_600_000_000,
        "updated_at": 1_600_000_100,
        "image": "https://img.example.com/jane.png",
    }
    with sqlite3.connect(srv.workdir / "keyvane.db", timeout=10) as db:
        db.execute("INSERT INTO keyvane_users (%s) VALUES (%s)" % (", ".join(user), ", ".join("?" * len(user))),
                   list(user.values()))
    return user






def access_token(user, left, secret=JWT_SECRET, token_type="access_token", sid=None):
    """A token for `user` with `left` seconds to go (negative: expired), of session `sid`
    (None: without the claim, as tokens were made before sessions had ids)."""
    payload = {"exp": int(time.time()) + left, "token_type": token_type, "email": user["email"],
               "id": str(user["id"])}
    if sid is not None:
        payload["sid"] = sid
    return sign(payload, secret)


def login_sid(srv, email, password):
    """Logs in; gives the session id of the new session."""
    body = login(srv, email, password).json()
    assert "errors" not in body, body
    return claims(body["data"]["login"]["accessToken"])["sid"]




def cookie_header(token):
    return {"Cookie": f"keyvane={token}"}


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


DELETING_COOKIE = "keyvane=; Path=/; Domain=127.0.0.1; Max-Age=0; HttpOnly; Secure; SameSite=None"


def graphql_user(user, seven=False):
    return {
        "id": str(user["id"]),
        "email": user["email"],
        "signupMethod": "" if seven else user["signup_method"],
        "firstName": user["first_name"],
        "lastName": user["last_name"],
        "emailVerifiedAt": None if seven else user["email_verified_at"],
        "image": user["image"],
        "createdAt": user["created_at"],
        "updatedAt": user["updated_at"],
    }


def redis_cli(url, *args):
    out = subprocess.run(["redis-cli", "-u", url, "--raw", *args], capture_output=True, text=True, check=True)
    return out.stdout.rstrip("\n")


@pytest.fixture
def srv(keyvane):
    return keyvane()


# --- the flow --------------------------------------------------------------

@pytest.mark.parametrize("store", ["memory", "redis"])
def test_login_profile_token_logout(keyvane, store):
    redis_url = redis_url_or_skip() if store == "redis" else None
    srv = keyvane(env={"REDIS_URL": redis_url})
    jane = seed_user(srv, "jane.doe@example.com", "correct horse", signup_method="basic_auth,google")
    key = f"keyvane_{jane['id']}"

    # Log in with capitals in the address: the account is found in lower case.
    before = int(time.time())
    r = login(srv, "Jane.Doe@EXAMPLE.com", "correct horse")
    body = r.json()
    assert "errors" not in body, body
    auth = body["data"]["login"]
    assert auth["message"] == "Logged in successfully"
    assert before + 3600 <= auth["accessTokenExpiresAt"] <= int(time.time()) + 3600
    assert auth["user"] == graphql_user(jane)
    token = auth["accessToken"]
    assert session_cookie(r, beside=helpers.DEVICE_COOKIE) == token
    sid = claims(token)["sid"]
    assert re.fullmatch(r"[A-Za-z0-9_-]{22}", sid), sid
    issued = auth["accessTokenExpiresAt"] - 3600
    jti = claims(token)["jti"]
    assert re.fullmatch(r"[A-Za-z0-9_-]{22}", jti)
    # The specified members, the session, then the standard claims.
    assert list(claims(token).items()) == [("exp", auth["accessTokenExpiresAt"]), ("token_type", "access_token"),
                                           ("email", "jane.doe@example.com"), ("id", str(jane["id"])), ("sid", sid),
                                           ("iss", srv.url), ("sub", str(jane["id"])), ("aud", srv.url),
                                           ("iat", issued), ("nbf", issued), ("jti", jti)]
    if redis_url:
        refresh = redis_cli(redis_url, "GET", key)
        assert claims(refresh)["token_type"] == "refresh_token"
        assert claims(refresh)["sid"] == sid
        assert redis_cli(redis_url, "TTL", key) == "-1"

    # profile with the cookie, and with the Authorization header.
    for headers in (cookie_header(token), bearer(token)):
        r = srv.gql(PROFILE, headers=headers)
        assert r.json() == {"data": {"profile": graphql_user(jane)}}
        assert set_cookies(r) == []

    # token: an hour left, so the same token comes back, in the cookie again; seven-field user.
    r = srv.gql(TOKEN, headers=cookie_header(token))
    assert r.json() == {"data": {"token": {"message": "Token verified", "accessToken": token,
                                           "accessTokenExpiresAt": auth["accessTokenExpiresAt"],
                                           "user": graphql_user(jane, seven=True)}}}
    assert session_cookie(r) == token

    # logout ends the session and clears the cookie; the token still verifies but serves no more.
    r = srv.gql(LOGOUT, headers=cookie_header(token))
    assert r.json() == {"data": {"logout": {"message": "Logged out successfully"}}}
    assert set_cookies(r) == [DELETING_COOKIE]
    if redis_url:
        assert redis_cli(redis_url, "EXISTS", key) == "0"
    for query, field in ((PROFILE, "profile"), (TOKEN, "token")):
        assert error_of(srv.gql(query, headers=cookie_header(token)), field) == "unauthorized"

    # A new login is a session of its own: the old token stays refused.
    again = login(srv, "jane.doe@example.com", "correct horse").json()["data"]["login"]["accessToken"]
    assert error_of(srv.gql(PROFILE, headers=bearer(token)), "profile") == "unauthorized"

    # logout again with the old token: logged out once more, the cookie cleared again, and nothing
    # else ended (the new session still serves).
    for headers in (bearer(token), cookie_header(token)):
        r = srv.gql(LOGOUT, headers=headers)
        assert r.json() == {"data": {"logout": {"message": "Logged out successfully"}}}
        assert set_cookies(r) == [DELETING_COOKIE]
    assert srv.gql(PROFILE, headers=bearer(again)).json() == {"data": {"profile": graphql_user(jane)}}
    if redis_url:
        assert redis_cli(redis_url, "EXISTS", key) == "1"


# --- login refusals ----------------------------------------------------------

@pytest.mark.parametrize("email,password,error", [
    ("nobody@example.com", "pw", "user with this email not found"),
    ("google@example.com", "", "user has not signed up email & password"),
    ("unverified@example.com", "right", "email not verified"),
    ("unverified@example.com", "wrong", "email not verified"),  # the password is compared last
    ("jane@example.com", "wrong", "invalid password"),
    ("jane@example.com", "Right", "invalid password"),
])
def test_login_refusals(srv, email, password, error):
    seed_user(srv, "jane@example.com", "right")
    seed_user(srv, "google@example.com", signup_method="google")
    seed_user(srv, "unverified@example.com", "right", verified_at=0)
    r = login(srv, email, password)
    assert error_of(r, "login") == error
    assert r.json()["data"] is None
    assert set_cookies(r) == []
    compare_lines = re.findall("^" + TIMESTAMP + "Compare password error: (.*)$", srv.stderr(), re.M)
    assert compare_lines == (["password does not match the hash"] if error == "invalid password" else [])


def test_login_switched_off(keyvane):
    srv = keyvane(env={"DISABLE_BASIC_AUTHENTICATION": "true"})
    seed_user(srv, "jane@example.com", "right")
    assert error_of(login(srv, "jane@example.com", "right"), "login") == \
        "basic authentication is disabled for this instance"


def test_login_fails_when_the_session_store_cannot_be_written(keyvane, tmp_path):
    redis = PrivateRedis(tmp_path / "redis").start()
    try:
        srv = keyvane(env={"REDIS_URL": redis.url})
        seed_user(srv, "jane@example.com", "right")
    finally:
        redis.kill()
    r = login(srv, "jane@example.com", "right")
    assert error_of(r, "login") == "session store unavailable"
    assert set_cookies(r) == []
    assert re.search("^" + TIMESTAMP + "Error saving redis session: ", srv.stderr(), re.M), srv.stderr()
    # The server is still there.
    assert srv.gql("{ meta { version } }").status_code == 200


# --- token renewal -----------------------------------------------------------

@pytest.mark.parametrize("left,renewed", [(600, False), (240, True), (-120, True)])
def test_token_renewal(srv, left, renewed):
    jane = seed_user(srv, "jane@example.com", "right")
    sid = login_sid(srv, "jane@example.com", "right")
    presented = access_token(jane, left, sid=sid)
    r = srv.gql(TOKEN, headers=cookie_header(presented))
    got = r.json()["data"]["token"]
    assert got["message"] == "Token verified"
    assert got["user"] == graphql_user(jane, seven=True)
    if renewed:
        assert got["accessToken"] != presented
        assert abs(got["accessTokenExpiresAt"] - (int(time.time()) + 3600)) <= 2
        renewed_claims = claims(got["accessToken"])
        issued = got["accessTokenExpiresAt"] - 3600
        assert renewed_claims == {"exp": got["accessTokenExpiresAt"], "token_type": "access_token",
                                  "email": "jane@example.com", "id": str(jane["id"]), "sid": sid, "iss": srv.url,
                                  "sub": str(jane["id"]), "aud": srv.url, "iat": issued, "nbf": issued,
                                  "jti": renewed_claims["jti"]}
        # The renewed token serves.
        assert "errors" not in srv.gql(PROFILE, headers=bearer(got["accessToken"])).json()
    else:
        assert got["accessToken"] == presented
        assert got["accessTokenExpiresAt"] == claims(presented)["exp"]
    assert session_cookie(r) == got["accessToken"]


@pytest.mark.parametrize("case,error", [
    ("another secret", "signature is invalid"),
    ("another secret, expired", "signature is invalid"),
    ("no session entry", "unauthorized"),
    ("refresh token", "unauthorized"),
    ("verification token", "unauthorized"),
    ("no token", "unauthorized"),
])
def test_token_refusals(srv, case, error):
    jane = seed_user(srv, "jane@example.com", "right")
    if case != "no session entry":
        assert "errors" not in login(srv, "jane@example.com", "right").json()
    token = {
        "another secret": lambda: access_token(jane, 1800, secret="not-the-server-secret"),
        "another secret, expired": lambda: access_token(jane, -600, secret="not-the-server-secret"),
        "no session entry": lambda: access_token(jane, 1800),
        "refresh token": lambda: access_token(jane, 86400, token_type="refresh_token"),
        "verification token": lambda: sign({"exp": int(time.time()) + 1800, "token_type": "basic_auth_signup",
                                            "email": jane["email"], "host": "127.0.0.1"}),
        "no token": lambda: None,
    }[case]()
    headers = cookie_header(token) if token else {}
    resolvers = [(TOKEN, "token"), (PROFILE, "profile")]
    if case != "no session entry":
        resolvers.append((LOGOUT, "logout"))
    for query, field in resolvers:
        r = srv.gql(query, headers=headers)
        assert error_of(r, field) == error, (case, field)
        assert set_cookies(r) == [], (case, field)
    if case == "no session entry":
        # A verified access token whose session is gone logs out (again): there is nothing left to end.
        r = srv.gql(LOGOUT, headers=headers)
        assert r.json() == {"data": {"logout": {"message": "Logged out successfully"}}}
        assert set_cookies(r) == [DELETING_COOKIE]
    assert srv.gql("{ meta { version } }").status_code == 200


def test_token_selected_twice_under_aliases(srv):
    jane = seed_user(srv, "jane@example.com", "right")
    sid = login_sid(srv, "jane@example.com", "right")
    query = "{ a: token { accessToken accessTokenExpiresAt user { id } } " \
            "b: token { accessToken accessTokenExpiresAt user { id } } }"

    def ask(left):
        r = srv.gql(query, headers=cookie_header(access_token(jane, left, sid=sid)))
        return r.json(), set_cookies(r)

    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(ask, [1800, 120] * 20))
    for body, cookies in answers:
        assert "errors" not in body, body
        a, b = body["data"]["a"], body["data"]["b"]
        assert a["user"] == b["user"] == {"id": str(jane["id"])}
        # Renewals made in the same second are the same token; either way each verifies as jane's.
        if a["accessTokenExpiresAt"] == b["accessTokenExpiresAt"]:
            assert a["accessToken"] == b["accessToken"]
        for got in (a, b):
            assert claims(got["accessToken"])["exp"] == got["accessTokenExpiresAt"]
        assert sorted(c.split(";")[0] for c in cookies) == \
            sorted(f"keyvane={got['accessToken']}" for got in (a, b))
    # Run against a ThreadSanitizer build (KEYVANE_BINARY), a data race shows up here.
    assert "WARNING: ThreadSanitizer" not in srv.stderr()


# --- logout and profile ------------------------------------------------------

def test_logout_with_an_expired_token_keeps_the_session(srv):
    jane = seed_user(srv, "jane@example.com", "right")
    sid = login_sid(srv, "jane@example.com", "right")
    r = srv.gql(LOGOUT, headers=cookie_header(access_token(jane, -5, sid=sid)))
    assert re.fullmatch(r"token is expired by \d+s", error_of(r, "logout"))
    assert set_cookies(r) == []
    # The session entry is still there: a valid token of jane's still serves.
    assert srv.gql(PROFILE, headers=bearer(access_token(jane, 1800, sid=sid))).json() == \
        {"data": {"profile": graphql_user(jane)}}


def test_profile_needs_the_session_and_the_record(srv):
    jane = seed_user(srv, "jane@example.com", "right")
    sid = login_sid(srv, "jane@example.com", "right")
    # A session under jane's id but an address no record has: the store's error.
    ghost = dict(jane, email="ghost@example.com")
    assert error_of(srv.gql(PROFILE, headers=bearer(access_token(ghost, 1800, sid=sid))), "profile") == \
        "record not found"
    assert error_of(srv.gql(TOKEN, headers=bearer(access_token(ghost, 1800, sid=sid))), "token") == \
        "record not found"
    # An expired token: profile refuses it with the verification error.
    expired = error_of(srv.gql(PROFILE, headers=bearer(access_token(jane, -3, sid=sid))), "profile")
    assert re.fullmatch(r"token is expired by \d+s", expired)


# --- the password pool -------------------------------------------------------

def test_logins_beyond_the_password_queue_are_refused_at_once(keyvane):
    """One usable core: one bcrypt thread and, with PASSWORD_QUEUE_SIZE=1, one waiting
    check. Of many logins at once the rest fail at once, with the code BUSY; cheap
    requests meanwhile are answered."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(before)})
    try:
        # Rate limits off: they would refuse a burst of logins from one address first.
        srv = keyvane(env={"PASSWORD_QUEUE_SIZE": "1", "RATE_LIMITS": "off"})
    finally:
        os.sched_setaffinity(0, before)
    seed_user(srv, "jane@example.com", "right")

    def attempt(_):
        return helpers.login(srv, "jane@example.com", "right", selection="user { id }").json()

    with ThreadPoolExecutor(12) as pool:
        answers = list(pool.map(attempt, range(12)))
    busy = [a for a in answers if a.get("errors")]
    assert busy and len(busy) < len(answers), answers
    for a in busy:
        assert a["errors"][0]["message"] == "server is busy, try again", a
        assert a["errors"][0]["extensions"] == {"code": "BUSY"}, a
        assert a["data"] is None
    assert all(a["data"]["login"]["user"]["id"] for a in answers if not a.get("errors"))
    assert srv.gql("{ meta { version } }").json()["data"]["meta"]["version"]
    assert helpers.login(srv, "jane@example.com", "right").json()["data"]["login"]  # the pool goes on
