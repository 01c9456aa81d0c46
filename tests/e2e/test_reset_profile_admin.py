"""Password reset, profile update and the administrator's lists through the real binary.

Mail goes to a real SMTP server (tests/support/smtp_sink.py); accounts are made
by signing up and following the mailed link, or, where a test needs values that
no API sets (a provider-only account, chosen times), written straight into the
server's SQLite file. Store failures come from real components too: a SQLite
trigger that refuses a write, and a Redis server that refuses DEL.
"""
import random
import sqlite3
import time
from urllib.parse import parse_qs, urlsplit

import pytest
import requests

from helpers import data_of, error_of, login, next_second, root_fields, set_cookies
from keyvane import ADMIN_SECRET
from private_services import PrivateRedis
from tokens import claims, resign
from mail_sink import SENDER

FORGOT = "mutation ($p: ForgotPasswordInput!) { forgotPassword(params: $p) { message } }"
RESET = "mutation ($p: ResetPassowrdInput!) { resetPassword(params: $p) { message } }"
UPDATE = "mutation ($p: UpdateProfileInput!) { updateProfile(params: $p) { message } }"
SIGNUP = "mutation ($p: SignUpInput!) { signup(params: $p) { message } }"
VERIFY = "mutation ($p: VerifyEmailInput!) { verifyEmail(params: $p) { message } }"
USER_FIELDS = "id email signupMethod firstName lastName emailVerifiedAt image createdAt updatedAt"
PROFILE = "{ profile { %s } }" % USER_FIELDS
USERS = "{ users { %s } }" % USER_FIELDS
REQUESTS = "{ verificationRequests { id identifier token email expires createdAt updatedAt } }"

UPDATED = "Profile details updated successfully."
EMAIL_CHANGED = UPDATED + "For the email change we have sent new verification email, please verify and continue"
RESET_SENT = "Please check your inbox! We have sent a password reset link."


# --- the mail server ---------------------------------------------------------

@pytest.fixture
def start(start_mailing):
    """start(env={...}) runs a server that mails through the sink, with the reset page at /reset-password."""
    return lambda env=None: start_mailing({"FORGOT_PASSWORD_URI": "/reset-password", **(env or {})})


@pytest.fixture
def srv(start):
    return start()


# --- helpers -----------------------------------------------------------------

def token_of(link):
    return parse_qs(urlsplit(link).query)["token"][0]


def cookie(token):
    return {"Cookie": f"keyvane={token}"}


def admin(secret=ADMIN_SECRET):
    return {"x-keyvane-admin-secret": secret}


def db(srv):
    return sqlite3.connect(srv.workdir / "keyvane.db", timeout=10)


def forgot(srv, email):
    return srv.gql(FORGOT, {"p": {"email": email}})


def reset(srv, token, password, confirm=None):
    return srv.gql(RESET, {"p": {"token": token, "password": password,
                                 "confirmPassword": password if confirm is None else confirm}})


def update(srv, token, **params):
    return srv.gql(UPDATE, {"p": params}, headers=cookie(token))


def logged_in(srv, email, password):
    return data_of(login(srv, email, password), "login")["accessToken"]


def profile(srv, token):
    return srv.gql(PROFILE, headers=cookie(token))


def sign_up(srv, sink, email, password, verify=True, **names):
    """Signs up through the API; with `verify`, follows the mailed link. Gives the mailed token."""
    before = len(sink.messages())
    params = {"email": email, "password": password, "confirmPassword": password, **names}
    assert "errors" not in srv.gql(SIGNUP, {"p": params}).json()
    sink.wait(before + 1)
    link = sink.link_to(email.lower())
    if verify:
        r = requests.get(link, allow_redirects=False, timeout=10)
        assert r.status_code == 307, r.text
    return token_of(link)


def seed_user(srv, email, signup_method="basic_auth", verified_at=1_700_000_000, **values):
    """Writes a user row (no password unless given as a hash) straight into the database."""
    row = {"id": random.randrange(10**6, 10**9), "email": email, "first_name": "", "last_name": "",
           "password": "", "signup_method": signup_method, "email_verified_at": verified_at,
           "created_at": 1_600_000_000, "updated_at": 1_600_000_100, "image": "https://img.example.com/x.png"}
    row.update(values)
    with db(srv) as c:
        c.execute("INSERT INTO keyvane_users (%s) VALUES (%s)" % (", ".join(row), ", ".join("?" * len(row))),
                  list(row.values()))
    return row


# --- forgotten and reset password --------------------------------------------

def test_reset_link_works_once_and_only_the_new_password_logs_in(srv, sink):
    sign_up(srv, sink, "jane@example.com", "old password")
    before_reset = logged_in(srv, "jane@example.com", "old password")

    r = forgot(srv, "JANE@Example.com")
    assert data_of(r, "forgotPassword") == {"message": RESET_SENT}
    mail = sink.wait(2)[-1]
    assert mail["rcpt_tos"] == ["jane@example.com"]
    assert mail["mail_from"] == SENDER
    assert dict(mail["headers"])["Subject"] == "Reset Password"
    # KEYVANE_URL's scheme and host ("*" lists no host for the request's Host to use), one "/".
    link = sink.link_to("jane@example.com")
    token = token_of(link)
    assert link == f"http://127.0.0.1:{srv.port}/reset-password?token={token}"
    assert claims(token)["token_type"] == "forgot_password"
    assert claims(token)["email"] == "jane@example.com"

    # The passwords are compared before the token is looked at.
    assert error_of(reset(srv, "no such token", "a", "b"), "resetPassword") == "passwords don't match"
    assert error_of(reset(srv, token, "new password", "new passworD"), "resetPassword") == "passwords don't match"

    assert data_of(reset(srv, token, "new password"), "resetPassword") == {"message": "Password updated successfully."}
    assert error_of(reset(srv, token, "third password"), "resetPassword") == "invalid token"

    assert logged_in(srv, "jane@example.com", "new password")
    assert error_of(login(srv, "jane@example.com", "old password"), "login") == "invalid password"
    # A reset ends every session: the token from before serves no more.
    assert error_of(profile(srv, before_reset), "profile") == "unauthorized"


def test_forgot_password_refusals(srv, sink):
    seed_user(srv, "jane@example.com")
    assert error_of(forgot(srv, "nobody@example.com"), "forgotPassword") == "user with this email not found"
    assert error_of(forgot(srv, "nobody at example.com"), "forgotPassword") == "invalid email"
    with db(srv) as c:
        assert c.execute("SELECT COUNT(*) FROM keyvane_verification_requests").fetchone() == (0,)
    assert sink.messages() == []


def test_basic_authentication_switched_off(start, sink):
    srv = start({"DISABLE_BASIC_AUTHENTICATION": "true"})
    seed_user(srv, "jane@example.com")
    for r, field in ((forgot(srv, "jane@example.com"), "forgotPassword"),
                     (reset(srv, "t", "a", "b"), "resetPassword")):
        assert error_of(r, field) == "basic authentication is disabled for this instance"


def test_an_expired_reset_token_fails_and_a_new_request_works(srv, sink):
    sign_up(srv, sink, "jane@example.com", "old password")
    assert "errors" not in forgot(srv, "jane@example.com").json()
    sink.wait(2)
    mailed = token_of(sink.link_to("jane@example.com"))
    # The same request, its token 31 minutes old: signed by the server's key, expired a minute ago.
    expired = resign(mailed, exp=int(time.time()) - 60)
    with db(srv) as c:
        c.execute("UPDATE keyvane_verification_requests SET token = ? WHERE email = ?", (expired, "jane@example.com"))
    assert error_of(reset(srv, expired, "new password"), "resetPassword") == "invalid token"

    next_second()  # a token holds nothing random: a new second makes a new one
    assert "errors" not in forgot(srv, "jane@example.com").json()
    sink.wait(3)
    fresh = token_of(sink.link_to("jane@example.com"))
    assert fresh not in (mailed, expired)
    assert error_of(reset(srv, expired, "new password"), "resetPassword") == "invalid token"
    assert error_of(reset(srv, mailed, "new password"), "resetPassword") == "invalid token"
    assert "errors" not in reset(srv, fresh, "new password").json()
    assert logged_in(srv, "jane@example.com", "new password")


def test_a_provider_only_account_gets_a_password_but_still_cannot_log_in_with_it(srv, sink):
    seed_user(srv, "ada@example.com", signup_method="google")
    assert "errors" not in forgot(srv, "ada@example.com").json()
    sink.wait(1)
    assert "errors" not in reset(srv, token_of(sink.link_to("ada@example.com")), "new password").json()
    with db(srv) as c:
        stored, methods = c.execute("SELECT password, signup_method FROM keyvane_users").fetchone()
    assert stored.startswith("$2a$10$") and methods == "google"
    assert error_of(login(srv, "ada@example.com", "new password"), "login") == "user has not signed up email & password"


def test_a_reset_request_replaces_the_pending_sign_up_and_does_not_verify(srv, sink):
    signup_token = sign_up(srv, sink, "new@example.com", "first password", verify=False)
    assert "errors" not in forgot(srv, "new@example.com").json()
    sink.wait(2)
    reset_token = token_of(sink.link_to("new@example.com"))
    assert error_of(srv.gql(VERIFY, {"p": {"token": signup_token}}), "verifyEmail") == "invalid token"

    assert "errors" not in reset(srv, reset_token, "second password").json()
    assert error_of(login(srv, "new@example.com", "second password"), "login") == "email not verified"


def test_a_refused_store_write_fails_forgot_password_and_sends_no_mail(start, sink):
    srv = start({"MAIL_WORKERS": 1})  # mails leave in the order they were queued
    seed_user(srv, "jane@example.com")
    seed_user(srv, "joe@example.com")
    with db(srv) as c:
        c.execute("CREATE TRIGGER refuse BEFORE INSERT ON keyvane_verification_requests "
                  "WHEN NEW.email = 'jane@example.com' BEGIN SELECT RAISE(ABORT, 'requests are read-only'); END")
    # The database's words stay in the log; the client learns only that the server failed.
    r = forgot(srv, "jane@example.com")
    assert error_of(r, "forgotPassword") == "internal server error"
    assert r.json()["errors"][0]["extensions"] == {"code": "INTERNAL"}
    assert "requests are read-only" not in r.text and "requests are read-only" in srv.stderr()
    # A later mail arrives alone: none was queued for the refused request.
    assert "errors" not in forgot(srv, "joe@example.com").json()
    sink.only_before("joe@example.com", 0)


# --- profile update ----------------------------------------------------------

@pytest.fixture
def jane(srv, sink):
    sign_up(srv, sink, "jane@example.com", "old password", firstName="Jane", lastName="Doe")
    return logged_in(srv, "jane@example.com", "old password")


def test_profile_update_refusals_change_nothing(srv, jane):
    before = data_of(profile(srv, jane), "profile")
    cases = [
        ({"newPassword": "n", "confirmNewPassword": "n"}, "please enter atleast one param to update"),
        ({"oldPassword": "wrong", "newPassword": "n", "confirmNewPassword": "n", "firstName": "Janet"},
         "incorrect old password"),
        ({"oldPassword": "old password", "newPassword": "n", "firstName": "Janet"}, "confirm password is required"),
        ({"firstName": "Janet", "email": "Jane@Example.com"}, "user with this email address already exists"),
        ({"firstName": "Janet", "email": "janet@example.com"}, "please enter your current password to change the email"),
        ({"firstName": "Janet", "email": "jane at example.com"}, "invalid email address"),
    ]
    for params, message in cases:
        r = update(srv, jane, **params)
        assert error_of(r, "updateProfile") == message, params
        assert set_cookies(r) == [], params
    assert data_of(profile(srv, jane), "profile") == before
    assert logged_in(srv, "jane@example.com", "old password")


def test_names_and_password_change_in_place(srv, jane):
    r = update(srv, jane, firstName="", lastName="Smith", email="jane@example.com")
    assert data_of(r, "updateProfile") == {"message": UPDATED}
    assert set_cookies(r) == []
    got = data_of(profile(srv, jane), "profile")  # the session stays
    assert (got["firstName"], got["lastName"], got["email"]) == ("", "Smith", "jane@example.com")
    assert got["emailVerifiedAt"] > 0

    r = update(srv, jane, oldPassword="old password", newPassword="new password", confirmNewPassword="new password")
    assert data_of(r, "updateProfile") == {"message": UPDATED}
    assert logged_in(srv, "jane@example.com", "new password")
    assert error_of(login(srv, "jane@example.com", "old password"), "login") == "invalid password"


def test_an_email_change_ends_the_session_until_the_new_address_is_verified(srv, sink, jane):
    before = data_of(profile(srv, jane), "profile")
    r = update(srv, jane, email="Janet@Example.org", oldPassword="old password")
    assert data_of(r, "updateProfile") == {"message": EMAIL_CHANGED}
    assert set_cookies(r) == ["keyvane=; Path=/; Domain=127.0.0.1; Max-Age=0; HttpOnly; Secure; SameSite=None"]
    assert error_of(profile(srv, jane), "profile") == "unauthorized"
    assert error_of(login(srv, "janet@example.org", "old password"), "login") == "email not verified"
    assert error_of(login(srv, "jane@example.com", "old password"), "login") == "user with this email not found"

    sink.wait(2)
    link = sink.link_to("janet@example.org")
    assert link == f"http://127.0.0.1:{srv.port}/verify_email?token={token_of(link)}"
    assert claims(token_of(link))["token_type"] == "update_email"
    assert requests.get(link, allow_redirects=False, timeout=10).status_code == 307

    token = logged_in(srv, "janet@example.org", "old password")
    after = data_of(profile(srv, token), "profile")
    assert after["id"] == before["id"]
    assert after["signupMethod"] == before["signupMethod"] == "basic_auth"
    assert after["emailVerifiedAt"] > 0


def test_a_token_of_another_kind_is_not_an_access_token(srv, sink, jane):
    mailed = token_of(sink.link_to("jane@example.com"))  # the sign-up mail's verification token
    refresh = resign(jane, token_type="refresh_token")
    for token in (refresh, mailed):
        assert error_of(update(srv, token, firstName="Janet"), "updateProfile") == "unauthorized"
    assert data_of(profile(srv, jane), "profile")["firstName"] == "Jane"


def test_a_session_that_cannot_end_refuses_the_email_change(start, sink, tmp_path):
    redis = PrivateRedis(tmp_path / "redis", args=["--rename-command", "DEL", ""]).start()
    try:
        srv = start({"REDIS_URL": redis.url, "MAIL_WORKERS": 1})  # mails leave in the order they were queued
        seed_user(srv, "jane@example.com", first_name="Jane")
        seed_user(srv, "joe@example.com")
        forgot(srv, "jane@example.com")  # its password comes through the reset flow
        sink.wait(1)
        assert "errors" not in reset(srv, token_of(sink.link_to("jane@example.com")), "new password").json()
        token = logged_in(srv, "jane@example.com", "new password")

        r = update(srv, token, firstName="Janet", email="janet@example.com", oldPassword="new password")
        assert error_of(r, "updateProfile") == "session store unavailable"
        assert set_cookies(r) == []
        got = data_of(profile(srv, token), "profile")  # the session is still there
        assert (got["email"], got["firstName"]) == ("jane@example.com", "Jane")
        with db(srv) as c:
            assert c.execute("SELECT email FROM keyvane_verification_requests").fetchall() == []
        assert "Error deleting redis session:" in srv.stderr()
        # A later mail comes right after the reset mail: none was queued for the refused change.
        forgot(srv, "joe@example.com")
        sink.only_before("joe@example.com", 1)
    finally:
        redis.stop()


# --- the administrator's lists -----------------------------------------------

def test_only_the_exact_admin_secret_opens_the_lists(srv, jane):
    wrong = [{}, admin(ADMIN_SECRET[:-1] + "X"), admin(ADMIN_SECRET[:-1]), admin(ADMIN_SECRET.upper()),
             {**cookie(jane)}]
    for headers in wrong:
        for query, field in ((USERS, "users"), (REQUESTS, "verificationRequests")):
            r = srv.gql(query, headers=headers)
            assert error_of(r, field) == "unauthorized", headers
            assert r.json()["data"] is None


def test_empty_tables_give_empty_lists(srv):
    assert data_of(srv.gql(USERS, headers=admin()), "users") == []
    assert data_of(srv.gql(REQUESTS, headers=admin()), "verificationRequests") == []


def test_every_entry_carries_its_own_values(srv):
    seeded = [
        seed_user(srv, "ann@example.com", first_name="Ann", last_name="Archer", created_at=1_500_000_001,
                  updated_at=1_500_000_002),
        seed_user(srv, "bob@example.com", signup_method="google", verified_at=0, first_name="Bob",
                  created_at=1_500_000_003, updated_at=1_500_000_004),
        seed_user(srv, "cy@example.com", signup_method="basic_auth,github", verified_at=1_700_000_123,
                  created_at=1_500_000_005, updated_at=1_500_000_006),
    ]
    got = data_of(srv.gql(USERS, headers=admin()), "users")
    want = [{"id": str(u["id"]), "email": u["email"], "signupMethod": u["signup_method"],
             "firstName": u["first_name"], "lastName": u["last_name"], "emailVerifiedAt": u["email_verified_at"],
             "image": None, "createdAt": u["created_at"], "updatedAt": u["updated_at"]} for u in seeded]
    assert sorted(got, key=lambda u: u["email"]) == want

    for u in seeded:
        assert "errors" not in forgot(srv, u["email"]).json()
    with db(srv) as c:  # one of them has run out; it is listed all the same
        c.execute("UPDATE keyvane_verification_requests SET expires_at = 1000 WHERE email = 'bob@example.com'")
        rows = c.execute("SELECT id, identifier, token, email, expires_at, created_at, updated_at "
                         "FROM keyvane_verification_requests ORDER BY email").fetchall()
    got = data_of(srv.gql(REQUESTS, headers=admin()), "verificationRequests")
    want = [{"id": str(r[0]), "identifier": r[1], "token": r[2], "email": r[3], "expires": r[4],
             "createdAt": r[5], "updatedAt": r[6]} for r in rows]
    assert sorted(got, key=lambda r: r["email"]) == want
    assert [r["identifier"] for r in want] == ["forgot_password"] * 3
    assert [claims(r["token"])["email"] for r in want] == [u["email"] for u in seeded]


# --- every root field is implemented -----------------------------------------

INTROSPECT = """{ __schema {
  queryType { fields { name args { name type { ...T } } type { ...T } } }
  mutationType { fields { name args { name type { ...T } } type { ...T } } }
  types { name kind inputFields { name type { ...T } } fields { name } } } }
fragment T on __Type { kind name ofType { kind name ofType { kind name ofType { kind name } } } }"""


def test_no_root_field_answers_not_implemented(srv):
    schema = data_of(srv.gql(INTROSPECT), "__schema")
    types = {t["name"]: t for t in schema["types"]}

    def named(t):
        while t["kind"] in ("NON_NULL", "LIST"):
            t = t["ofType"]
        return t

    def selection(t):
        t = types[named(t)["name"]]
        return "" if t["kind"] in ("SCALAR", "ENUM") else "{ %s }" % t["fields"][0]["name"]

    def value(t):  # every required input field filled with a small valid literal
        t = named(t)
        if t["kind"] == "INPUT_OBJECT":
            return "{%s}" % ", ".join(f"{f['name']}: {value(f['type'])}" for f in types[t["name"]]["inputFields"]
                                      if f["type"]["kind"] == "NON_NULL")
        return {"String": '"x@example.com"', "Int": "1", "Int64": "1", "Boolean": "true", "ID": '"1"'}[t["name"]]

    sent = []
    for op, root in (("query", schema["queryType"]), ("mutation", schema["mutationType"])):
        for f in root["fields"]:
            args = ", ".join(f"{a['name']}: {value(a['type'])}" for a in f["args"])
            doc = "%s { %s%s %s }" % (op, f["name"], f"({args})" if args else "", selection(f["type"]))
            body = srv.gql(doc).json()
            assert "data" in body, (doc, body)
            messages = [e["message"] for e in body.get("errors", [])]
            assert not any("not implemented" in m for m in messages), (doc, messages)
            sent.append(f["name"])
    assert sorted(sent) == sorted(root_fields("Query") + root_fields("Mutation"))
