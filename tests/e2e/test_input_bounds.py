"""What an account keeps is bounded, through the real binary: names 256 bytes,
the image 2,048, an address 254 (RFC 5321), a new password from
PASSWORD_MIN_LENGTH characters to 72 bytes (the bytes bcrypt reads: a longer
one used to be taken as equal to its first 72). Passwords stored before still
log in. And what the database says when it refuses a value stays in the log:
the client reads "internal server error"."""
import json
import sqlite3

import pytest
import requests

from helpers import bcrypt_hash, data_of, error_of, login, service_url_or_skip

SIGNUP = ("mutation ($p: SignUpInput!) { signup(params: $p) "
          "{ message accessToken user { email firstName lastName image } } }")
FORGOT = "mutation ($p: ForgotPasswordInput!) { forgotPassword(params: $p) { message } }"
RESET = "mutation ($p: ResetPassowrdInput!) { resetPassword(params: $p) { message } }"
UPDATE = "mutation ($p: UpdateProfileInput!) { updateProfile(params: $p) { message } }"
PASSWORD = "correct horse battery"
TOO_SHORT = "password must be at least 8 characters"
TOO_LONG = "password must be at most 72 bytes"


def sign_up(srv, email, password=PASSWORD, **fields):
    return srv.gql(SIGNUP, {"p": {"email": email, "password": password, "confirmPassword": password, **fields}})


def address(length):
    return "j" * (length - len("@example.com")) + "@example.com"


def assert_alive(srv):
    r = srv.gql("{ meta { version } }", None)
    assert r.status_code == 200 and "errors" not in r.json(), r.text


def test_sign_up_refuses_each_field_past_its_bound_and_keeps_one_at_it(keyvane):
    srv = keyvane()  # no mail settings: a sign-up signs in at once
    cases = [
        (dict(firstName="f" * 257), "firstName is too long"),
        (dict(lastName="é" * 129), "lastName is too long"),  # 258 bytes in 129 characters
        (dict(image="https://img.example.com/" + "i" * 2025), "image is too long"),
        (dict(email=address(255)), "email is too long"),
        (dict(password="1234567"), TOO_SHORT),
        (dict(password="ééééééé"), TOO_SHORT),  # 14 bytes, 7 characters
        # Accepted before and then matched by any password sharing its first 72 bytes.
        (dict(password="p" * 72 + "the rest bcrypt never read"), TOO_LONG),
    ]
    for fields, message in cases:
        params = {"email": "jane@example.com", **fields}
        assert error_of(sign_up(srv, **params), "signup", data_null=True) == message, fields
    with sqlite3.connect(srv.workdir / "keyvane.db") as db:
        assert db.execute("SELECT count(*) FROM keyvane_users").fetchone() == (0,)

    at_bounds = dict(firstName="f" * 256, lastName="é" * 128, image="i" * 2048)
    user = data_of(sign_up(srv, address(254), "p" * 72, **at_bounds), "signup")["user"]
    assert user == {"email": address(254), **at_bounds}
    assert data_of(login(srv, address(254), "p" * 72), "login")["accessToken"]
    assert_alive(srv)


def test_every_new_password_is_bounded_and_stored_ones_still_log_in(start_mailing, sink):
    srv = start_mailing({"FORGOT_PASSWORD_URI": "/reset-password"})
    # An account whose password predates the rule (a three-letter one).
    with sqlite3.connect(srv.workdir / "keyvane.db") as db:
        db.execute("INSERT INTO keyvane_users (email, password, signup_method, email_verified_at, created_at, "
                   "updated_at) VALUES ('old@example.com', ?, 'basic_auth', 1700000000, 1, 1)",
                   (bcrypt_hash("abc"),))
    access = data_of(login(srv, "old@example.com", "abc"), "login")["accessToken"]

    cookie = {"Cookie": f"keyvane={access}"}
    for new, message in (("short", TOO_SHORT), ("x" * 73, TOO_LONG)):
        r = srv.gql(UPDATE, {"p": {"oldPassword": "abc", "newPassword": new, "confirmNewPassword": new}},
                    headers=cookie)
        assert error_of(r, "updateProfile", data_null=True) == message
    r = srv.gql(UPDATE, {"p": {"firstName": "f" * 257}}, headers=cookie)
    assert error_of(r, "updateProfile", data_null=True) == "firstName is too long"

    assert "errors" not in srv.gql(FORGOT, {"p": {"email": "old@example.com"}}).json()
    sink.wait(1)
    token = sink.link_to("old@example.com").split("token=", 1)[1]
    for new, message in (("short", TOO_SHORT), ("x" * 73, TOO_LONG)):
        r = srv.gql(RESET, {"p": {"token": token, "password": new, "confirmPassword": new}})
        assert error_of(r, "resetPassword", data_null=True) == message
    # Refused passwords changed nothing and left the link usable.
    assert data_of(login(srv, "old@example.com", "abc"), "login")["accessToken"]
    r = srv.gql(RESET, {"p": {"token": token, "password": "long enough", "confirmPassword": "long enough"}})
    assert data_of(r, "resetPassword")["message"] == "Password updated successfully."
    assert data_of(login(srv, "old@example.com", "long enough"), "login")["accessToken"]
    assert_alive(srv)


def test_the_minimum_is_a_setting(keyvane):
    srv = keyvane(env={"PASSWORD_MIN_LENGTH": "12"})
    assert error_of(sign_up(srv, "jane@example.com", "elevenchars"), "signup") == \
        "password must be at least 12 characters"
    assert data_of(sign_up(srv, "jane@example.com", "twelve chars"), "signup")["accessToken"]


def test_a_value_the_database_refuses_answers_internal_server_error(keyvane):
    """MariaDB keeps addresses in a varchar(191): one of 200 bytes passes the bound and fails on the
    column. The driver's words ("Data too long for column 'email'") reach the log, once and at level error,
    never the client."""
    url = service_url_or_skip("KEYVANE_TEST_MYSQL_URL")
    srv = keyvane(env={"DATABASE_TYPE": "mysql", "DATABASE_URL": url, "RATE_LIMITS": "off", "LOG_FORMAT": "json"})
    email = address(200)
    r = sign_up(srv, email)
    body = r.json()
    assert r.status_code == 200 and body["data"] is None, body
    [error] = body["errors"]
    assert (error["message"], error["path"], error["extensions"]) == \
        ("internal server error", ["signup"], {"code": "INTERNAL"}), body
    assert "too long" not in r.text.lower() and "column" not in r.text
    logged = [json.loads(line) for line in srv.stderr().splitlines() if "Data too long for column 'email'" in line]
    assert [entry["level"] for entry in logged] == ["error"], logged
    assert error_of(sign_up(srv, address(255)), "signup") == "email is too long"
    assert_alive(srv)
