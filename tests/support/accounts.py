"""The account operations that the fault, load and scale-out tests drive, over `requests`.

Each helper returns (answer, response): `answer` is the field's data (None on an
error), and the error message is in error_message(response).
"""
import re
import uuid

import requests

from helpers import set_cookies  # noqa: F401 (offered beside the operations)

SIGNUP = ("mutation ($p: SignUpInput!) { signup(params: $p) "
          "{ message accessToken accessTokenExpiresAt user { id email emailVerifiedAt } } }")
LOGIN = ("mutation ($p: LoginInput!) { login(params: $p) "
         "{ message accessToken accessTokenExpiresAt user { id email } } }")
LOGOUT = "mutation { logout { message } }"
TOKEN = "{ token { message accessToken accessTokenExpiresAt user { id email } } }"
PROFILE = "{ profile { id email } }"
RESEND = "mutation ($p: ResendVerifyEmailInput!) { resendVerifyEmail(params: $p) { message } }"
USERS = "{ users { id email } }"
VERIFICATION_REQUESTS = "{ verificationRequests { id email } }"
META = "{ meta { version } }"
# Requests that need no store (method, path, JSON body): a stuck database or Redis must not hold them up.
NO_STORE = (("POST", "/graphql", {"query": META}), ("GET", "/healthz", None), ("GET", "/.well-known/jwks.json", None),
            ("GET", "/app/build/app.css", None), ("GET", "/", None))

PASSWORD = "correct horse battery"
TIMESTAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def new_address(tag="user"):
    return f"{tag}-{uuid.uuid4().hex[:12]}@example.com"


def gql(url, query, variables=None, token=None, timeout=60, headers=None):
    """POST /graphql; returns the requests.Response. `token` goes into Authorization: Bearer."""
    h = dict(headers or {})
    if token:
        h["Authorization"] = f"Bearer {token}"
    body = {"query": query}
    if variables is not None:
        body["variables"] = variables
    return requests.post(url + "/graphql", json=body, headers=h, timeout=timeout)


def field(r, name):
    assert r.status_code == 200, (r.status_code, r.text)
    data = r.json().get("data") or {}
    return data.get(name)


def error_message(r):
    errors = r.json().get("errors") or []
    return errors[0]["message"] if errors else None


def signup(url, email, password=PASSWORD, **kw):
    r = gql(url, SIGNUP, {"p": {"email": email, "password": password, "confirmPassword": password}}, **kw)
    return field(r, "signup"), r


def login(url, email, password=PASSWORD, **kw):
    r = gql(url, LOGIN, {"p": {"email": email, "password": password}}, **kw)
    return field(r, "login"), r


def profile(url, token, **kw):
    r = gql(url, PROFILE, token=token, **kw)
    return field(r, "profile"), r


def token(url, access_token, **kw):
    r = gql(url, TOKEN, token=access_token, **kw)
    return field(r, "token"), r


def logout(url, access_token, **kw):
    r = gql(url, LOGOUT, token=access_token, **kw)
    return field(r, "logout"), r


def log_lines(text, pattern):
    """Lines of the standard log (date and time first) whose message matches the regular expression."""
    return re.findall("^" + TIMESTAMP + "(" + pattern + ")$", text, re.M)
