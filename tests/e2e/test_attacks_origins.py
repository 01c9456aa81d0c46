"""Origins, pages and the request log, attacked against the real binary.

Each case once worked: a bucket beside the operator's on a shared cloud suffix, or
a neighbour of a listed origin, read answers with the user's cookie; a page of
this server could be framed; the request log named whatever client an
X-Forwarded-For header claimed. Every test sends the attack, shows it refused, and
checks that the server still answers at once.
"""
import base64
import hashlib
import json
import re
import time

import pytest
import requests

from accounts import new_address, signup

META = {"query": "{ meta { version } }"}


def still_serving(srv):
    r = requests.post(srv.url + "/graphql", json=META, timeout=2)
    assert r.status_code == 200 and r.json()["data"]["meta"]["version"], r.text


# --- cross-origin reads ------------------------------------------------------------------

CORS_CASES = [
    # ALLOWED_ORIGINS, Origin, whether it may read answers with the cookie
    ("https://myapp.s3.amazonaws.com", "https://myapp.s3.amazonaws.com", True),
    ("https://myapp.s3.amazonaws.com", "https://attacker-bucket.s3.amazonaws.com", False),
    ("https://myacct.blob.core.windows.net", "https://attacker.blob.core.windows.net", False),
    # A bare host is a site: the registrable domain under the whole suffix list.
    ("myapp.s3.amazonaws.com", "https://attacker-bucket.s3.amazonaws.com", False),
    ("myapp.s3.amazonaws.com", "https://files.myapp.s3.amazonaws.com", True),
    ("example.com", "http://x.example.com:4444", True),
    # An origin is exactly its scheme, host and port.
    ("https://app.example.com", "https://example.com", False),
    ("https://app.example.com", "https://x.app.example.com", False),
    ("https://app.example.com", "http://app.example.com", False),
    ("https://app.example.com", "https://app.example.com:4444", False),
    ("http://localhost:3000", "http://localhost:3000", True),
    ("http://localhost:3000", "http://localhost:3001", False),
]


@pytest.mark.parametrize("allowed,origin,readable", CORS_CASES)
def test_only_listed_origins_read_answers_with_the_users_cookie(keyvane, allowed, origin, readable):
    srv = keyvane(env={"ALLOWED_ORIGINS": allowed, "RATE_LIMITS": "off"})
    user, _ = signup(srv.url, new_address("jane"))
    preflight = requests.options(srv.url + "/graphql", timeout=10,
                                 headers={"Origin": origin, "Access-Control-Request-Method": "POST"})
    read = requests.post(srv.url + "/graphql", json={"query": "{ profile { email } }"}, timeout=10,
                         headers={"Origin": origin, "Cookie": "keyvane=" + user["accessToken"]})
    assert read.json()["data"]["profile"]["email"] == user["user"]["email"]  # served either way
    for r in (preflight, read):
        assert r.headers.get("Access-Control-Allow-Origin") == (origin if readable else None), r.headers
        assert r.headers["Access-Control-Allow-Credentials"] == "true"
    # Without an Origin there is nothing to allow, and no empty header either.
    assert "Access-Control-Allow-Origin" not in requests.post(srv.url + "/graphql", json=META, timeout=10).headers
    still_serving(srv)


# --- the pages ------------------------------------------------------------------------------

def directives(csp):
    out = {}
    for part in csp.split(";"):
        words = part.split()
        if words:
            out[words[0]] = words[1:]
    return out


def hash_source(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


def test_pages_cannot_be_framed_and_post_only_to_listed_origins(keyvane):
    srv = keyvane(env={"ALLOWED_ORIGINS": "https://app.example.com,localhost:3000,evil.example;script-src *"})
    state = base64.b64encode(json.dumps({"keyvaneURL": srv.url, "redirectURL": "https://app.example.com/"})
                             .encode()).decode()
    app = requests.get(srv.url + "/app", params={"state": state}, timeout=10)
    explorer = requests.get(srv.url + "/", timeout=10)
    reset = requests.get(srv.url + "/app/reset", params={"token": "t"}, timeout=10)
    refused = requests.get(srv.url + "/app", headers={"Accept": "text/html"}, timeout=10)  # a page for browsers
    assert refused.status_code == 400 and refused.headers["Content-Type"].startswith("text/html")
    assert [r.status_code for r in (app, explorer, reset)] == [200, 200, 200]
    for r in (app, explorer, reset, refused):
        assert r.headers["X-Frame-Options"] == "DENY"
        assert r.headers["X-Content-Type-Options"] == "nosniff"
        assert r.headers["Referrer-Policy"] == "no-referrer"
        csp = directives(r.headers["Content-Security-Policy"])
        assert csp["frame-ancestors"] == ["'none'"]
        assert csp["form-action"] == ["'self'", srv.url, "https://app.example.com", "localhost:3000"], csp
        assert csp["default-src"] == ["'none'"]
        assert "*" not in sum(csp.values(), [])  # nothing from the setting opens a directive
    assert directives(app.headers["Content-Security-Policy"])["script-src"] == ["'self'"]

    # The explorer's own inline scripts and style pass by hash, its CDN files by their integrity hashes.
    csp = directives(explorer.headers["Content-Security-Policy"])
    inline_scripts = re.findall(r"<script>(.*?)</script>", explorer.text, re.S)
    assert len(inline_scripts) == 2
    for text in inline_scripts:
        assert hash_source(text) in csp["script-src"]
    for integrity in re.findall(r'<script src="[^"]+"\s+integrity="([^"]+)"', explorer.text):
        assert f"'{integrity}'" in csp["script-src"]
    style = re.search(r"<style>(.*?)</style>", explorer.text, re.S).group(1)
    assert hash_source(style) in csp["style-src"]
    assert re.search(r"\son\w+=", explorer.text) is None  # no inline handlers, which no hash allows
    still_serving(srv)


# --- the request log --------------------------------------------------------------------------

def logged_client(srv, path):
    """The client field of the request line for `path`."""
    pattern = re.compile(r"^\[KEYVANE\] .*? \| +(\S+) \| GET +\"" + re.escape(path) + "\"$", re.M)
    deadline = time.time() + 5
    while time.time() < deadline:
        m = pattern.search(srv.stdout())
        if m:
            return m.group(1)
        time.sleep(0.05)  # the line is written after the answer
    raise AssertionError(srv.stdout())


LOG_CASES = [
    # TRUSTED_PROXIES, forwarding headers the request carries, client the log names
    ("", {"X-Forwarded-For": "203.0.113.7"}, "127.0.0.1"),       # no proxy is trusted: the peer
    ("", {"X-Real-IP": "203.0.113.7"}, "127.0.0.1"),
    ("10.0.0.0/8", {"X-Forwarded-For": "203.0.113.7"}, "127.0.0.1"),
    # Through a trusted proxy: the entry the proxy wrote, not the one the client sent before it.
    ("127.0.0.0/8", {"X-Forwarded-For": "198.51.100.66, 203.0.113.7"}, "203.0.113.7"),
]


@pytest.mark.parametrize("trusted,headers,client", LOG_CASES)
def test_the_request_log_names_the_client_the_limits_use(keyvane, trusted, headers, client):
    srv = keyvane(env={"TRUSTED_PROXIES": trusted})
    requests.get(srv.url + "/no/such/page", headers=headers, timeout=10)
    assert logged_client(srv, "/no/such/page") == client
    still_serving(srv)
