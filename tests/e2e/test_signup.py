"""Sign-up, the verification mail and its link, verifyEmail and resendVerifyEmail
through the real binary, with a real SMTP server (tests/support/smtp_sink.py)
receiving the mail.

Where a test needs a state that no API makes (a token older than 30 minutes),
it crafts the token with the server's JWT_SECRET and writes it into the
server's SQLite file.
"""
import functools
import hashlib
import hmac
import sqlite3
import time
from urllib.parse import parse_qs, urlsplit

import pytest
import requests

import helpers
from helpers import data_of, login, next_second, session_cookie
from keyvane import ADMIN_SECRET
from tokens import b64url, claims, resign

# A refused sign-up call leaves no data at all.
error_of = functools.partial(helpers.error_of, data_null=True)

SIGNUP = ("mutation ($p: SignUpInput!) { signup(params: $p) { message accessToken accessTokenExpiresAt "
          "user { id email signupMethod firstName lastName emailVerifiedAt image createdAt updatedAt } } }")
VERIFY = ("mutation ($p: VerifyEmailInput!) { verifyEmail(params: $p) { message accessToken accessTokenExpiresAt "
          "user { id email emailVerifiedAt } } }")
RESEND = "mutation ($p: ResendVerifyEmailInput!) { resendVerifyEmail(params: $p) { message } }"
FORGOT = "mutation ($p: ForgotPasswordInput!) { forgotPassword(params: $p) { message } }"
UPDATE = "mutation ($p: UpdateProfileInput!) { updateProfile(params: $p) { message } }"
PROFILE = "{ profile { email emailVerifiedAt } }"
REQUESTS = "{ verificationRequests { identifier token email expires } }"

MAIL_SENT = "Verification email has been sent. Please check your inbox"
INVALID_TOKEN = {"message": "invalid token"}


@pytest.fixture
def start(start_mailing):
    # One mail worker: mails leave in the order they were queued (sink.only_before).
    return lambda env=None: start_mailing({"MAIL_WORKERS": 1, **(env or {})})


@pytest.fixture
def srv(start):
    return start()


# --- helpers -----------------------------------------------------------------

def sign_up(srv, email, password="correct horse battery", confirm=None, **fields):
    params = {"email": email, "password": password,
              "confirmPassword": password if confirm is None else confirm, **fields}
    return srv.gql(SIGNUP, {"p": params})


def verify(srv, token):
    return srv.gql(VERIFY, {"p": {"token": token}})


def resend(srv, email):
    return srv.gql(RESEND, {"p": {"email": email}})


def mailed_link(sink, n, address):
    """The link of the latest mail to `address`, once `n` mails have arrived."""
    sink.wait(n)
    return sink.link_to(address)


def visit(url):
    return requests.get(url, allow_redirects=False, timeout=10)


def link_for(srv, token):
    return f"{srv.url}/verify_email?token={token}"


def token_of(link):
    return parse_qs(urlsplit(link).query)["token"][0]








def with_cookie(token):
    return {"Cookie": f"keyvane={token}"}


def admin():
    return {"x-keyvane-admin-secret": ADMIN_SECRET}


def requests_for(srv, email):
    listed = data_of(srv.gql(REQUESTS, headers=admin()), "verificationRequests")
    return [r for r in listed if r["email"] == email]


def stored_user(srv, email):
    with sqlite3.connect(srv.workdir / "keyvane.db", timeout=10) as db:
        row = db.execute("SELECT email, first_name, email_verified_at FROM keyvane_users WHERE email = ?",
                         (email,)).fetchone()
    return row


def set_stored_token(srv, email, token):
    with sqlite3.connect(srv.workdir / "keyvane.db", timeout=10) as db:
        db.execute("UPDATE keyvane_verification_requests SET token = ? WHERE email = ?", (token, email))


# --- sign-up and the mailed link ---------------------------------------------

def test_the_mailed_link_verifies_and_signs_in_once(srv, sink):
    # Capitals are lowered; the blanks are not trimmed (the address parser allows them), so they stay
    # part of the stored address, while the mail server reads the mailbox inside them.
    before = int(time.time())
    r = sign_up(srv, " Jane.Doe@Example.COM ", firstName=" Jane ", image="https://img.example.com/j.png")
    body = data_of(r, "signup")
    assert body["message"] == MAIL_SENT
    assert body["accessToken"] is None and body["accessTokenExpiresAt"] is None
    user = body["user"]
    assert user["email"] == " jane.doe@example.com "
    assert (user["signupMethod"], user["firstName"], user["lastName"], user["emailVerifiedAt"], user["image"]) == \
        ("basic_auth", " Jane ", "", 0, "https://img.example.com/j.png")
    assert "Set-Cookie" not in r.headers

    mail = sink.wait(1)[0]
    assert mail["rcpt_tos"] == ["jane.doe@example.com"]
    assert dict(mail["headers"])["Subject"] == "Please verify your email"
    link = sink.link_to("jane.doe@example.com")
    token = token_of(link)
    assert link == f"{srv.url}/verify_email?token={token}"
    c = claims(token)
    assert (c["token_type"], c["email"], c["host"]) == ("basic_auth_signup", " jane.doe@example.com ",
                                                          f"127.0.0.1:{srv.port}")
    assert before + 1800 <= c["exp"] <= int(time.time()) + 1800

    # The password is not usable until the address is verified.
    assert error_of(login(srv, " jane.doe@example.com ", "correct horse battery"), "login") == "email not verified"

    r = visit(link)
    assert r.status_code == 307, r.text
    assert r.headers["Location"] == f"{srv.url}/"
    access = session_cookie(r)
    assert claims(access)["token_type"] == "access_token"
    profile = data_of(srv.gql(PROFILE, headers=with_cookie(access)), "profile")
    assert profile["email"] == " jane.doe@example.com "
    assert before <= profile["emailVerifiedAt"] <= int(time.time())

    again = visit(link)
    assert again.status_code == 400
    assert again.json() == INVALID_TOKEN
    assert "Set-Cookie" not in again.headers
    assert token not in srv.stdout() + srv.stderr(), "a verification token is a credential"
    assert data_of(login(srv, " jane.doe@example.com ", "correct horse battery"), "login")["accessToken"]


def test_sign_up_refusals(srv, sink):
    sign_up(srv, "verified@example.com")
    visit(mailed_link(sink, 1, "verified@example.com"))
    cases = [
        (dict(email="not an address", password="a", confirm="b"), "passowrd and confirm password does not match"),
        (dict(email="jane@example.com", password="secret", confirm="secreT"),
         "passowrd and confirm password does not match"),
        (dict(email="jane at example.com"), "invalid email address"),
        (dict(email="Verified@Example.com", password="another"), "you have already signed up. Please login"),
        (dict(email="jane@example.com", password="long enough\u0000c"), "password must not contain a NUL character"),
    ]
    for params, message in cases:
        assert error_of(sign_up(srv, **params), "signup") == message, params
    assert stored_user(srv, "jane@example.com") is None
    sign_up(srv, "later@example.com")
    sink.only_before("later@example.com", 1)


def test_basic_authentication_off_refuses_first(start):
    srv = start({"DISABLE_BASIC_AUTHENTICATION": "true"})
    r = sign_up(srv, "not an address", "a", "b")
    assert error_of(r, "signup") == "basic authentication is disabled for this instance"


def test_a_second_sign_up_of_an_unverified_address_starts_over(srv, sink):
    assert data_of(sign_up(srv, "jane@example.com", "first password", firstName="Jane"), "signup")
    first = mailed_link(sink, 1, "jane@example.com")
    next_second()  # tokens hold nothing random: made in another second, they differ
    second_user = data_of(sign_up(srv, "JANE@example.com", "second password", lastName="Doe"), "signup")["user"]
    assert (second_user["firstName"], second_user["lastName"]) == ("", "Doe")
    second = mailed_link(sink, 2, "jane@example.com")
    assert token_of(first) != token_of(second)
    assert [r["token"] for r in requests_for(srv, "jane@example.com")] == [token_of(second)]

    assert visit(first).json() == INVALID_TOKEN
    assert visit(second).status_code == 307
    assert error_of(login(srv, "jane@example.com", "first password"), "login") == "invalid password"
    assert data_of(login(srv, "jane@example.com", "second password"), "login")["accessToken"]


def test_with_verification_off_the_sign_up_signs_in(start, sink):
    srv = start({"DISABLE_EMAIL_VERICATION": "true"})
    before = int(time.time())
    r = sign_up(srv, "Jane@Example.com")
    body = data_of(r, "signup")
    assert body["message"] == "Signed up successfully."
    assert before + 3600 <= body["accessTokenExpiresAt"] <= int(time.time()) + 3600
    assert session_cookie(r) == body["accessToken"]
    assert body["user"]["email"] == "jane@example.com"
    assert body["user"]["emailVerifiedAt"] >= before
    # The session is live: profile accepts the token, and login needs no mail.
    assert data_of(srv.gql(PROFILE, headers=with_cookie(body["accessToken"])), "profile")["email"] == \
        "jane@example.com"
    assert data_of(login(srv, "jane@example.com", "correct horse battery"), "login")["accessToken"]
    assert requests_for(srv, "jane@example.com") == []
    sign_up(srv, "later@example.com")
    assert data_of(srv.gql(FORGOT, {"p": {"email": "later@example.com"}}), "forgotPassword")
    sink.only_before("later@example.com", 0)


# --- verifyEmail and resendVerifyEmail ---------------------------------------

def test_verify_email_by_api_signs_in_with_the_cookie(srv, sink):
    sign_up(srv, "jane@example.com")
    token = token_of(mailed_link(sink, 1, "jane@example.com"))
    before = int(time.time())
    r = verify(srv, token)
    body = data_of(r, "verifyEmail")
    assert body["message"] == "Email verified successfully."
    assert session_cookie(r) == body["accessToken"]
    assert before + 3600 <= body["accessTokenExpiresAt"] <= int(time.time()) + 3600
    assert before <= body["user"]["emailVerifiedAt"] <= int(time.time())
    assert error_of(verify(srv, token), "verifyEmail") == "invalid token"
    assert visit(link_for(srv, token)).json() == INVALID_TOKEN


def test_a_token_older_than_30_minutes_is_refused_and_a_resend_mails_one_that_works(srv, sink):
    sign_up(srv, "jane@example.com")
    mailed = token_of(mailed_link(sink, 1, "jane@example.com"))
    # The same token, made 31 minutes ago; its request is still stored.
    old = resign(mailed, exp=int(time.time()) - 60)
    set_stored_token(srv, "jane@example.com", old)

    assert error_of(verify(srv, old), "verifyEmail") == "invalid token"
    assert visit(link_for(srv, old)).json() == INVALID_TOKEN
    assert [r["token"] for r in requests_for(srv, "jane@example.com")] == [old]
    assert stored_user(srv, "jane@example.com")[2] == 0

    assert data_of(resend(srv, "JANE@Example.com"), "resendVerifyEmail") == {"message": MAIL_SENT}
    renewed = mailed_link(sink, 2, "jane@example.com")
    assert token_of(renewed) != old
    assert claims(token_of(renewed))["token_type"] == "basic_auth_signup"
    assert visit(link_for(srv, old)).json() == INVALID_TOKEN
    assert visit(renewed).status_code == 307


def test_after_a_resend_only_the_newest_token_works(srv, sink):
    sign_up(srv, "jane@example.com")
    first = token_of(mailed_link(sink, 1, "jane@example.com"))
    next_second()
    assert data_of(resend(srv, "jane@example.com"), "resendVerifyEmail") == {"message": MAIL_SENT}
    second = token_of(mailed_link(sink, 2, "jane@example.com"))
    assert first != second
    assert error_of(verify(srv, first), "verifyEmail") == "invalid token"
    assert data_of(verify(srv, second), "verifyEmail")["accessToken"]


def test_resend_refusals(srv, sink):
    sign_up(srv, "jane@example.com")
    visit(mailed_link(sink, 1, "jane@example.com"))  # verified: no request is left
    assert error_of(resend(srv, "jane at example.com"), "resendVerifyEmail") == "invalid email"
    assert error_of(resend(srv, "jane@example.com"), "resendVerifyEmail") == "verification request not found"
    assert error_of(resend(srv, "nobody@example.com"), "resendVerifyEmail") == "verification request not found"
    sign_up(srv, "later@example.com")
    sink.only_before("later@example.com", 1)


def test_a_resend_after_forgot_password_keeps_its_identifier(srv, sink):
    sign_up(srv, "jane@example.com")
    visit(mailed_link(sink, 1, "jane@example.com"))
    assert data_of(srv.gql(FORGOT, {"p": {"email": "jane@example.com"}}), "forgotPassword")
    sink.wait(2)
    next_second()

    assert data_of(resend(srv, "jane@example.com"), "resendVerifyEmail") == {"message": MAIL_SENT}
    mail = sink.wait(3)[-1]
    assert dict(mail["headers"])["Subject"] == "Please verify your email"
    link = sink.link_to("jane@example.com")
    assert link.startswith(f"{srv.url}/verify_email?token=")
    assert claims(token_of(link))["token_type"] == "forgot_password"
    assert [r["identifier"] for r in requests_for(srv, "jane@example.com")] == ["forgot_password"]

    assert visit(link).status_code == 307
    assert requests_for(srv, "jane@example.com") == []


def test_the_link_accepts_the_token_of_a_reset_mail(srv, sink):
    sign_up(srv, "jane@example.com")
    visit(mailed_link(sink, 1, "jane@example.com"))
    srv.gql(FORGOT, {"p": {"email": "jane@example.com"}})
    mail = sink.wait(2)[-1]
    assert dict(mail["headers"])["Subject"] == "Reset Password"
    token = token_of(sink.link_to("jane@example.com"))

    r = visit(link_for(srv, token))
    assert r.status_code == 307
    assert data_of(srv.gql(PROFILE, headers=with_cookie(session_cookie(r))), "profile")["email"] == \
        "jane@example.com"
    assert requests_for(srv, "jane@example.com") == []


def test_a_link_whose_address_changed_since_answers_the_stores_text(srv, sink):
    sign_up(srv, "jane@example.com", "a password")
    visit(mailed_link(sink, 1, "jane@example.com"))
    srv.gql(FORGOT, {"p": {"email": "jane@example.com"}})
    reset_token = token_of(mailed_link(sink, 2, "jane@example.com"))
    access = data_of(login(srv, "jane@example.com", "a password"), "login")["accessToken"]
    assert data_of(srv.gql(UPDATE, {"p": {"email": "jane@new.example.com", "oldPassword": "a password"}},
                           headers=with_cookie(access)),
                   "updateProfile")

    r = visit(link_for(srv, reset_token))
    assert r.status_code == 400
    assert r.json() == {"message": "record not found"}
    assert error_of(verify(srv, reset_token), "verifyEmail") == "record not found"
    assert [x["token"] for x in requests_for(srv, "jane@example.com")] == [reset_token]


@pytest.mark.parametrize("query", ["", "?token=", "?token=not-a-token", "?other=1"])
def test_the_link_without_a_usable_token(srv, query):
    r = visit(srv.url + "/verify_email" + query)
    assert r.status_code == 400
    assert r.json() == INVALID_TOKEN
    assert r.headers["Content-Type"].startswith("application/json")


def test_a_forged_token_is_refused_even_with_its_request_stored(srv, sink):
    sign_up(srv, "jane@example.com")
    mailed = token_of(mailed_link(sink, 1, "jane@example.com"))
    head, body, _ = mailed.split(".")
    forged = f"{head}.{body}.{b64url(hmac.new(b'guessed', f'{head}.{body}'.encode(), hashlib.sha256).digest())}"
    set_stored_token(srv, "jane@example.com", forged)
    assert visit(link_for(srv, forged)).json() == INVALID_TOKEN
    assert error_of(verify(srv, forged), "verifyEmail") == "invalid token"
    assert stored_user(srv, "jane@example.com")[2] == 0


def test_the_redirect_goes_to_the_servers_own_host_when_the_mail_was_asked_for_through_another(start, sink):
    srv = start({"ALLOWED_ORIGINS": "https://app.example.com"})
    r = requests.post(srv.url + "/graphql", json={"query": SIGNUP, "variables": {"p": {
        "email": "jane@example.com", "password": "a password", "confirmPassword": "a password"}}},
        headers={"Host": "evil.test"}, timeout=10)
    assert data_of(r, "signup")["message"] == MAIL_SENT
    link = mailed_link(sink, 1, "jane@example.com")
    assert claims(token_of(link))["host"] == "evil.test"
    assert link.startswith(srv.url + "/verify_email?")  # the link itself is built from KEYVANE_URL
    r = visit(link)
    assert r.status_code == 307
    assert r.headers["Location"] == f"{srv.url}/"
