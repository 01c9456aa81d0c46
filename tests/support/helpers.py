"""Helpers of the end-to-end tests: reading GraphQL answers and cookies, logging
in, hashing a password with the server's own bcrypt, finding the Redis server,
listing the root fields that the schema declares.

`srv` is a tests/support/keyvane.py server; `r` a requests.Response.
"""
import json
import os
import re
import subprocess
import time

import pytest

from keyvane import BUILD_DIR, REPO

SCHEMA = REPO / "server" / "graph" / "schema.graphqls"
TOKEN_TOOL = BUILD_DIR / "tests" / "helpers" / "keyvane-token-tool"
LOGIN = "mutation ($p: LoginInput!) { login(params: $p) { %s } }"
# The session cookie as a server on 127.0.0.1 sets it.
SESSION_COOKIE = r"keyvane=([^;]*); Path=/; Domain=127\.0\.0\.1; Max-Age=3600; HttpOnly; Secure; SameSite=None"
# The device cookie a successful login sets beside it: issue time, nonce, MAC.
DEVICE_COOKIE = (r"keyvane_device=([0-9]+\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}); Path=/; Max-Age=31536000; HttpOnly; "
                 r"Secure; SameSite=None")


def data_of(r, field):
    """The data of the root field `field` of an answer without errors."""
    body = r.json()
    assert r.status_code == 200, body
    assert "errors" not in body, body
    return body["data"][field]


def error_of(r, path, data_null=False):
    """The message of the answer's only error, which must be at the root field `path`
    (and, with `data_null`, have left no data)."""
    body = r.json()
    assert r.status_code == 200, body
    if data_null:
        assert body["data"] is None, body
    assert [e["path"] for e in body.get("errors", [])] == [[path]], body
    return body["errors"][0]["message"]


def set_cookies(r):
    return r.raw.headers.getlist("Set-Cookie")


def session_cookie(r, beside=None):
    """The token of the one session cookie the answer sets. `beside`, a regular
    expression, matches exactly one other Set-Cookie that must come with it."""
    cookies = set_cookies(r)
    if beside is not None:
        others = [c for c in cookies if re.fullmatch(beside, c)]
        assert len(others) == 1, cookies
        cookies = [c for c in cookies if c not in others]
    assert len(cookies) == 1, cookies
    m = re.fullmatch(SESSION_COOKIE, cookies[0])
    assert m, cookies[0]
    return m.group(1)


def login(srv, email, password, selection="message accessToken"):
    """The login mutation, selecting `selection` of its answer."""
    return srv.gql(LOGIN % selection, {"p": {"email": email, "password": password}})


def bcrypt_hash(password):
    """A bcrypt hash of `password` made by the server's own code (keyvane-token-tool)."""
    assert TOKEN_TOOL.exists(), f"{TOKEN_TOOL} missing: build the target keyvane-token-tool"
    out = subprocess.run([str(TOKEN_TOOL), "hash"], input=password.encode(), capture_output=True, check=True)
    return json.loads(out.stdout)["hash"]


def next_second():
    """Waits until the clock is in a whole second after the present one: what the server stamps or
    signs with whole seconds from now on differs from what it did before this call."""
    now = int(time.time())
    while int(time.time()) == now:
        time.sleep(0.01)


def unavailable(reason):
    """Skips the calling test for `reason`, or fails it when services are required (CI): there every
    test runs."""
    if os.environ.get("KEYVANE_TEST_REQUIRE_SERVICES") == "1":
        pytest.fail(reason)
    pytest.skip(reason)


def service_url_or_skip(var):
    """The test service URL in the environment variable `var` (KEYVANE_TEST_POSTGRES_URL, ...);
    without it the test is skipped, or fails when services are required."""
    url = os.environ.get(var, "")
    if not url:
        unavailable(f"{var} is not set")
    return url


def redis_url_or_skip():
    return service_url_or_skip("KEYVANE_TEST_REDIS_URL")


def root_fields(type_name):
    """The names of the fields of `type_name` ("Query", "Mutation") in the schema
    file the server is built from, in their order there (extensions included)."""
    text = re.sub(r'"""(?:.|\n)*?"""|"[^"\n]*"|#[^\n]*', "", SCHEMA.read_text())
    names = []
    for body in re.findall(r"(?:^|\n)\s*(?:extend\s+)?type\s+" + type_name + r"\b[^{]*\{([^}]*)\}", text):
        depth = 0
        for token in re.findall(r"[()]|(?<![@_0-9A-Za-z])[_A-Za-z][_0-9A-Za-z]*(?=\s*[(:])", body):
            if token == "(":
                depth += 1
            elif token == ")":
                depth -= 1
            elif depth == 0:
                names.append(token)
    return names
