"""GET /app, the hosted login page, against the real binary: the refusals of
the "state" parameter in their order, the host check, the two log lines and
the rendered page."""
import base64
import html
import json
import re
import sys
from pathlib import Path
from urllib.parse import quote

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from keyvane import KeyvaneServer  # noqa: E402

ALLOWED = "https://app.example.com"  # domain example.com
# keyvaneURLs of the states below: the page may talk only to the server or a listed origin.
LISTED = ",".join([ALLOWED, "http://auth.example.com:9999", "https://a.example.com", "https://logged.example.com",
                   "https://auth.example.com"])
HOST = "login.example.com"           # the Host the requests are sent to, same domain
CONFIGURED_URL = "https://configured.example.org"  # the server's own KEYVANE_URL, never rendered


def encode(obj):
    """The state as an application sends it: standard base64 of the JSON text."""
    text = obj if isinstance(obj, (str, bytes)) else json.dumps(obj)
    return base64.b64encode(text.encode() if isinstance(text, str) else text).decode()


def state_with(char):
    """A valid state whose standard base64 holds `char` ("+" or "/")."""
    for n in range(64):
        s = encode({"keyvaneURL": "https://auth.example.com", "redirectURL": ALLOWED + "/?x=" + "~" * n + ">?>?"})
        if char in s:
            return s
    raise AssertionError("no such state")


def unpadded():
    s = encode({"keyvaneURL": "https://auth.example.com", "redirectURL": ALLOWED + "/a"})
    assert s.endswith("=")
    return s.rstrip("=")


VALID = {"keyvaneURL": "http://auth.example.com:9999", "redirectURL": ALLOWED + "/done?x=1&y=2"}


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    s = KeyvaneServer(tmp_path_factory.mktemp("app"),
                      env={"ALLOWED_ORIGINS": LISTED, "KEYVANE_URL": CONFIGURED_URL})
    s.start()
    yield s
    s.stop()


def get_app(srv, query, host=HOST):
    """GET /app with the query string sent exactly as given."""
    return requests.get(f"{srv.url}/app{query}", headers={"Host": host}, timeout=10)


# (case, query string, expected error)
REFUSALS = [
    ("no state", "", "invalid state"),
    ("empty state", "?state=", "invalid state"),
    ("another parameter only", "?State=" + encode(VALID), "invalid state"),
    ("url-safe alphabet -", "?state=" + quote(state_with("+").replace("+", "-")), "[unable to decode state] invalid state"),
    ("url-safe alphabet _", "?state=" + quote(state_with("/").replace("/", "_")), "[unable to decode state] invalid state"),
    ("padding dropped", "?state=" + unpadded(), "[unable to decode state] invalid state"),
    ("+ not percent-encoded", "?state=" + state_with("+"), "[unable to decode state] invalid state"),
    ("not json", "?state=" + quote(encode("keyvaneURL=x")), "[unable to parse state] invalid state"),
    ("json array", "?state=" + quote(encode([VALID])), "[unable to parse state] invalid state"),
    ("json string", "?state=" + quote(encode('"x"')), "[unable to parse state] invalid state"),
    ("member of another kind", "?state=" + quote(encode({"keyvaneURL": 1, "redirectURL": ALLOWED})),
     "[unable to parse state] invalid state"),
    ("redirect refused", "?state=" + quote(encode({"keyvaneURL": "https://auth.example.com",
                                                    "redirectURL": "https://evil.example.org/"})),
     "invalid redirect url"),
    ("redirect refused, host wrong too", "?state=" + quote(encode({"keyvaneURL": "https://evil.example.org",
                                                                    "redirectURL": "https://evil.example.org/"})),
     "invalid redirect url"),
    ("json null: empty redirect", "?state=" + quote(encode("null")), "invalid redirect url"),
    ("keyvane url in another domain", "?state=" + quote(encode({"keyvaneURL": "https://auth.example.net",
                                                                 "redirectURL": ALLOWED})),
     "invalid host url"),
    ("keyvane url of the configured setting, not the host", "?state=" + quote(encode({"keyvaneURL": CONFIGURED_URL,
                                                                                       "redirectURL": ALLOWED})),
     "invalid host url"),
    # In the Host's domain, but not the server nor exactly a listed origin: the page would send passwords there.
    ("keyvane url a neighbour of a listed origin", "?state=" + quote(encode({"keyvaneURL": "https://evil.example.com",
                                                                             "redirectURL": ALLOWED})),
     "invalid host url"),
    ("keyvane url a listed origin on another port", "?state=" + quote(encode({"keyvaneURL": "http://auth.example.com:6666",
                                                                              "redirectURL": ALLOWED})),
     "invalid host url"),
    ("keyvane url a listed origin over http", "?state=" + quote(encode({"keyvaneURL": "http://app.example.com",
                                                                        "redirectURL": ALLOWED})),
     "invalid host url"),
    ("keyvane url with a path", "?state=" + quote(encode({"keyvaneURL": "https://app.example.com/x",
                                                          "redirectURL": ALLOWED})),
     "invalid host url"),
]


@pytest.mark.parametrize("case,query,error", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals(srv, case, query, error):
    r = get_app(srv, query)
    assert r.status_code == 400
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.text == json.dumps({"error": error}, separators=(",", ":"))


def test_a_refused_redirect_stops_before_the_log_lines_and_the_host_check(srv):
    state = {"keyvaneURL": "https://marker-before.example.net", "redirectURL": "https://evil.example.org/"}
    assert get_app(srv, "?state=" + quote(encode(state))).json() == {"error": "invalid redirect url"}
    assert "marker-before.example.net" not in srv.stderr()


def log_lines(srv):
    return [re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", line) for line in srv.stderr().splitlines()]


@pytest.mark.parametrize("encoded", [
    quote(encode(VALID)),
    encode(VALID).replace("+", "%2B").replace("/", "%2F"),
    quote(base64.encodebytes(json.dumps(VALID).encode()).decode()),  # MIME line breaks
], ids=["quoted", "percent-encoded", "with line breaks"])
def test_a_valid_state_renders_the_page_with_its_two_texts(srv, encoded):
    r = get_app(srv, "?state=" + encoded)
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    body = r.text
    assert f'data-keyvane-url="{VALID["keyvaneURL"]}"' in body
    assert f'data-redirect-url="{html.escape(VALID["redirectURL"])}"' in body
    assert "configured.example.org" not in body
    assert '<script src="/app/build/bundle.js"></script>' in body


def test_member_names_match_without_regard_to_case_and_extra_members_are_ignored(srv):
    state = {"KEYVANEURL": "https://a.example.com", "RedirectUrl": ALLOWED + "/case", "theme": {"x": [1, None]}}
    r = get_app(srv, "?state=" + quote(encode(state)))
    assert r.status_code == 200, r.text
    assert 'data-keyvane-url="https://a.example.com"' in r.text
    assert f'data-redirect-url="{ALLOWED}/case"' in r.text


def test_the_two_diagnostic_lines(srv):
    state = {"keyvaneURL": "https://logged.example.com", "redirectURL": ALLOWED + "/logged"}
    assert get_app(srv, "?state=" + quote(encode(state)), host="login.example.com:8443").status_code == 200
    lines = log_lines(srv)
    assert "{https://logged.example.com https://app.example.com/logged}" in lines
    assert "login.example.com:8443 example.com example.com" in lines


def test_any_redirect_passes_when_every_origin_is_allowed_and_is_escaped_where_it_stands(keyvane):
    srv = keyvane()  # ALLOWED_ORIGINS unset: "*"
    attack = "https://anywhere.example.org/\"'><script>alert(1)</script>"
    state = {"keyvaneURL": srv.url, "redirectURL": attack}
    r = requests.get(srv.url + "/app", params={"state": encode(state)}, timeout=10)
    assert r.status_code == 200, r.text
    assert "<script>alert(1)" not in r.text
    assert "\"'><" not in r.text
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in r.text


def test_a_template_removed_while_running_in_debug_mode_answers_500(keyvane):
    srv = keyvane(env={"ENV": "development"})
    state = {"keyvaneURL": srv.url, "redirectURL": "http://127.0.0.1/"}
    assert requests.get(srv.url + "/app", params={"state": encode(state)}, timeout=10).status_code == 200
    (srv.workdir / "templates" / "app.tmpl").unlink()
    (srv.workdir / "templates" / "other.tmpl").write_text('{{%AUTOESCAPE context="HTML"}}other')
    r = requests.get(srv.url + "/app", params={"state": encode(state)}, timeout=10)
    assert r.status_code == 500
    assert r.content == b""


BROWSER_ACCEPT = "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"

# (Accept header, whether the refusal is a page)
NEGOTIATION = [
    (BROWSER_ACCEPT, True),
    ("TEXT/HTML", True),
    ("text/html, application/json", True),
    ("application/json, text/html", False),
    ("application/json", False),
    ("*/*", False),
    (None, False),
]


@pytest.mark.parametrize("accept,page", NEGOTIATION, ids=[str(c[0]) for c in NEGOTIATION])
def test_a_browser_gets_a_refusal_as_a_page_and_an_api_client_as_json(srv, accept, page):
    # Accept None: requests leaves out the header it would send by default.
    r = requests.get(f"{srv.url}/app?state=", headers={"Host": HOST, "Accept": accept}, timeout=10)
    assert r.status_code == 400
    if page:
        assert r.headers["Content-Type"] == "text/html; charset=utf-8"
        assert "<h1>This sign-in link cannot be used</h1>" in r.text
        assert "<code>invalid state</code>" in r.text
        assert 'id="keyvane-app"' not in r.text  # no login form to start
    else:
        assert r.json() == {"error": "invalid state"}


@pytest.mark.parametrize("case,query,error", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_every_refusal_as_a_page_names_its_error(srv, case, query, error):
    r = requests.get(f"{srv.url}/app{query}", headers={"Host": HOST, "Accept": BROWSER_ACCEPT}, timeout=10)
    assert r.status_code == 400
    assert f"<code>{html.escape(error)}</code>" in r.text
    assert '<link rel="stylesheet" href="/app/build/app.css">' in r.text


def test_the_reset_page_renders_without_echoing_its_token(srv):
    token = "eyJhbGciOiJIUzI1NiJ9.eyJ4IjoiPHNjcmlwdD4ifQ.c2ln"
    r = requests.get(f"{srv.url}/app/reset", params={"token": token}, headers={"Host": HOST}, timeout=10)
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert 'data-view="reset"' in r.text
    assert 'data-keyvane-url=""' in r.text  # the page talks to the origin it came from
    assert token not in r.text
    assert "<title>Set a new password</title>" in r.text

    r = requests.get(f"{srv.url}/app/reset", headers={"Host": HOST}, timeout=10)
    assert (r.status_code, r.json()) == (400, {"error": "invalid token"})
    r = requests.get(f"{srv.url}/app/reset?token=", headers={"Host": HOST, "Accept": BROWSER_ACCEPT}, timeout=10)
    assert r.status_code == 400 and "<h1>This reset link cannot be used</h1>" in r.text
