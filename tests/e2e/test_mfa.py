"""Second factors through the real binary, with pyotp as the authenticator app.

The server runs on its SQLite file; the user row is written straight into it
(the password hash made by the server's own bcrypt). Codes come from pyotp
reading the otpauth:// URI the server answered, so the secret, the URI and the
code computation are checked against an independent implementation.
"""
import random
import sqlite3
import time

import pyotp
import pytest

from helpers import (DEVICE_COOKIE, LOGIN, bcrypt_hash, data_of, error_of, session_cookie, set_cookies)
from keyvane import ADMIN_SECRET

KEY = "an-mfa-encryption-key-of-some-length-0123"
PASSWORD = "correct horse battery"
ENROLL = "mutation ($p: EnrollTotpInput) { enrollTotp(params: $p) { secret uri qrSvg } }"
CONFIRM = "mutation ($p: ConfirmTotpInput!) { confirmTotp(params: $p) { recoveryCodes } }"
DISABLE = "mutation ($p: DisableTotpInput) { disableTotp(params: $p) { message } }"
VERIFY = ("mutation ($p: VerifyMfaInput!) { verifyMfa(params: $p) "
          "{ message accessToken mfaRequired mfaToken user { email hasMfa } } }")
RESET = "mutation ($p: AdminResetMfaInput!) { adminResetMfa(params: $p) { message } }"
SPECIFIED = "message accessToken user { id email signupMethod firstName lastName emailVerifiedAt image }"
LOGIN_MFA = LOGIN % (SPECIFIED + " mfaRequired mfaToken")


def seed_user(srv, email):
    user_id = random.randrange(10**9, 2 * 10**9)
    row = {"id": user_id, "first_name": "Jane", "last_name": "", "email": email, "password": bcrypt_hash(PASSWORD),
           "signup_method": "basic_auth", "email_verified_at": 1_700_000_000, "created_at": 1_600_000_000,
           "updated_at": 1_600_000_100, "image": ""}
    with sqlite3.connect(srv.workdir / "keyvane.db", timeout=10) as db:
        db.execute("INSERT INTO keyvane_users (%s) VALUES (%s)" % (", ".join(row), ", ".join("?" * len(row))),
                   list(row.values()))
    return user_id


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


def log_in(srv, email):
    return srv.gql(LOGIN_MFA, {"p": {"email": email, "password": PASSWORD}})


def challenge(srv, email):
    """A login that must ask for the second factor: its token."""
    r = log_in(srv, email)
    answer = data_of(r, "login")
    assert answer["mfaRequired"] is True, answer
    assert answer["accessToken"] is None and answer["user"] is None, answer
    assert set_cookies(r) == [], set_cookies(r)
    return answer["mfaToken"]


def verify(srv, token, **proof):
    return srv.gql(VERIFY, {"p": {"mfaToken": token, **proof}})


def early_in_a_step():
    """Waits until at least 10 s of the current 30-second step are left, so that
    "one step ahead" means the same to the test and to the server."""
    left = 30 - time.time() % 30
    if left < 10:
        time.sleep(left + 0.5)
    return time.time()


@pytest.fixture
def srv(keyvane):
    return keyvane(env={"MFA_ENCRYPTION_KEY": KEY})


def enable(srv, email, session_token):
    enrolled = data_of(srv.gql(ENROLL, {"p": {"password": PASSWORD}}, headers=bearer(session_token)), "enrollTotp")
    assert enrolled["qrSvg"].startswith("<svg"), enrolled["qrSvg"][:40]
    app = pyotp.parse_uri(enrolled["uri"])
    assert app.secret == enrolled["secret"]
    assert (app.digits, app.interval, app.name) == (6, 30, email)
    codes = data_of(srv.gql(CONFIRM, {"p": {"code": app.now()}}, headers=bearer(session_token)),
                    "confirmTotp")["recoveryCodes"]
    assert len(set(codes)) == 10, codes
    return app, codes


def test_the_authenticator_app_from_enrolment_to_reset(srv):
    email = "jane@example.com"
    user_id = seed_user(srv, email)

    # Without a factor the login answers what it always did.
    before = log_in(srv, email)
    answer = data_of(before, "login")
    assert answer["message"] == "Logged in successfully"
    assert answer["accessToken"] and answer["mfaRequired"] is False and answer["mfaToken"] is None
    assert session_cookie(before, beside=DEVICE_COOKIE) == answer["accessToken"]
    session = answer["accessToken"]

    assert error_of(srv.gql(ENROLL, {"p": {}}, headers=bearer(session)), "enrollTotp") == \
        "password is required"
    # The code of the confirmation cannot open the sign-in; the next step's can.
    now = early_in_a_step()
    app, codes = enable(srv, email, session)
    token = challenge(srv, email)
    assert error_of(verify(srv, token, code=app.at(now)), "verifyMfa") == "invalid code"
    done = verify(srv, token, code=app.at(now + 30))
    signed_in = data_of(done, "verifyMfa")
    assert signed_in["message"] == "Logged in successfully" and signed_in["mfaRequired"] is False
    assert signed_in["user"] == {"email": email, "hasMfa": True}
    assert session_cookie(done, beside=DEVICE_COOKIE) == signed_in["accessToken"]
    # Replayed on a new sign-in, and two steps away: refused.
    token = challenge(srv, email)
    assert error_of(verify(srv, token, code=app.at(now + 30)), "verifyMfa") == "invalid code"
    later = early_in_a_step()
    assert error_of(verify(srv, token, code=app.at(later + 60)), "verifyMfa") == "invalid code"
    assert error_of(verify(srv, token, code=app.at(later - 60)), "verifyMfa") == "invalid code"

    # A recovery code works once.
    assert data_of(verify(srv, token, recoveryCode=codes[0]), "verifyMfa")["accessToken"]
    assert error_of(verify(srv, token, recoveryCode=codes[1]), "verifyMfa") == "invalid or expired mfa token"
    assert error_of(verify(srv, challenge(srv, email), recoveryCode=codes[0]), "verifyMfa") == "invalid code"

    # The administrator sees the factor.
    admin = {"x-keyvane-admin-secret": ADMIN_SECRET}
    users = data_of(srv.gql("{ users { id hasMfa } }", headers=admin), "users")
    assert {"id": str(user_id), "hasMfa": True} in users

    # Removed with the password, sign-in is as before.
    assert data_of(srv.gql(DISABLE, {"p": {"password": PASSWORD}}, headers=bearer(session)), "disableTotp") == \
        {"message": "authenticator app removed"}
    assert data_of(log_in(srv, email), "login")["mfaRequired"] is False

    # Enabled again and reset by the administrator: no factor, no session.
    enable(srv, email, session)
    assert challenge(srv, email)
    assert data_of(srv.gql(RESET, {"p": {"userID": str(user_id)}}, headers=admin), "adminResetMfa") == \
        {"message": "second factors removed"}
    assert error_of(srv.gql("{ profile { email } }", headers=bearer(session)), "profile", data_null=True) == \
        "unauthorized"
    after = data_of(log_in(srv, email), "login")
    assert after["mfaRequired"] is False and after["accessToken"]


def test_a_database_with_factors_needs_the_key(keyvane, run_keyvane, tmp_path):
    workdir = tmp_path / "keyed"
    srv = keyvane(env={"MFA_ENCRYPTION_KEY": KEY}, workdir=workdir)
    seed_user(srv, "ada@example.com")
    session = data_of(log_in(srv, "ada@example.com"), "login")["accessToken"]
    enable(srv, "ada@example.com", session)
    srv.stop()
    refused = run_keyvane(workdir=workdir, env={"MFA_ENCRYPTION_KEY": None})
    assert refused.returncode == 2, refused.stderr
    assert "MFA_ENCRYPTION_KEY is not set" in refused.stderr
