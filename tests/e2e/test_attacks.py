"""Attacks on the running server, each reproduced against the real binary.

Every case here once worked against the server: an account taken over, a sign-in
forced onto a victim's browser, a session pushed out, a single-use token used many
times, a log line forged. Each test carries out the attack and shows it failing.
The servers use SQLite unless a case needs MariaDB or Redis (the test services);
OAuth cases use the fake provider of tests/support.
"""
import base64
import json
import re
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import parse_qsl, urlsplit

import pytest
import requests

from accounts import PASSWORD, error_message, field, gql, new_address, signup
from helpers import service_url_or_skip
from mail_sink import MailSink
from private_services import PrivateRedis
from tokens import claims

REDIRECT = "https://app.example.com/after"


@pytest.fixture
def server(keyvane, provider):
    """server(**env): a server on SQLite with both providers on the fake and its own KEYVANE_URL."""
    def run(**env):
        # The rate limits would refuse the floods and races before the behaviour under test.
        # Port 0: the port the server binds.
        settings = {**provider.settings(), "KEYVANE_URL": "http://127.0.0.1:0",
                    "DISABLE_EMAIL_VERICATION": "true", "RATE_LIMITS": "off", **env}
        return keyvane(env=settings)
    return run


def query_of(url):
    return dict(parse_qsl(urlsplit(url).query, keep_blank_values=True))


class Browser:
    """One browser: its own cookie jar, no redirects followed."""

    def __init__(self):
        self.http = requests.Session()

    def get(self, url, **params):
        r = self.http.get(url, params=params or None, allow_redirects=False, timeout=30)
        # The servers run in production mode (Secure cookies) on plain loopback HTTP:
        # the jar plays a browser that reached them over HTTPS.
        for cookie in self.http.cookies:
            cookie.secure = False
        return r

    def oauth_callback_address(self, srv, provider_name="google", redirect=REDIRECT):
        """Starts a sign-in and lets the provider authorize it: the callback address, not yet opened."""
        started = self.get(f"{srv.url}/oauth_login/{provider_name}", redirectURL=redirect)
        assert started.status_code == 307, started.text
        authorized = self.get(started.headers["Location"])
        assert authorized.status_code == 302, authorized.text
        return authorized.headers["Location"]


def session_of(r):
    m = re.search(r"(?:^|, )keyvane=([^;]+);", r.headers.get("Set-Cookie", ""))
    return m.group(1) if m else None


# --- the caller is the token's user ------------------------------------------------

UPDATE_NAME = "mutation { updateProfile(params: {firstName: \"Mallory\"}) { message } }"
CALLS_WITH_A_TOKEN = [
    ("token", "{ token { accessToken user { id email } } }"),
    ("profile", "{ profile { id email } }"),
    ("updateProfile", UPDATE_NAME),
]


@pytest.fixture
def mail(tmp_path):
    sink = MailSink(tmp_path)
    yield sink
    sink.stop()


@pytest.mark.parametrize("name,query", CALLS_WITH_A_TOKEN, ids=[c[0] for c in CALLS_WITH_A_TOKEN])
def test_a_token_of_a_former_address_does_not_act_for_its_new_owner(server, mail, name, query):
    srv = server(**mail.server_env())
    old, new = new_address("first"), new_address("moved")
    first, _ = signup(srv.url, old)
    stale = first["accessToken"]
    # The first user moves to a new address and confirms it (a live session again);
    # the old address is free, and a second person signs up with it.
    moved = gql(srv.url, "mutation ($e: String!, $p: String!) { updateProfile(params: {email: $e, oldPassword: $p}) "
                "{ message } }", {"e": new, "p": PASSWORD}, token=stale)
    assert field(moved, "updateProfile"), moved.text
    mail.wait(1)
    assert Browser().get(mail.link_to(new)).status_code == 307
    second, _ = signup(srv.url, old)
    assert second["user"]["id"] != first["user"]["id"]

    r = gql(srv.url, query, token=stale)
    assert r.json()["data"] in (None, {name: None}) and error_message(r) == "unauthorized", r.text
    assert session_of(r) is None
    mine = gql(srv.url, "{ profile { id firstName } }", token=second["accessToken"])
    assert field(mine, "profile") == {"id": second["user"]["id"], "firstName": ""}, mine.text


# --- OAuth states ------------------------------------------------------------------

def test_an_attackers_callback_address_does_not_sign_in_the_victims_browser(server, provider):
    srv = server()
    attacker, victim = Browser(), Browser()
    provider.next_profile("google", {"email": "attacker@example.com", "email_verified": True})
    trap = attacker.oauth_callback_address(srv)

    # The victim opens the attacker's unused callback address (a link, an image).
    r = victim.get(trap)
    assert (r.status_code, r.json()) == (400, {"error": "invalid oauth state"}), r.text
    assert session_of(r) is None
    # It consumed nothing: the browser that started the sign-in can still finish it.
    r = attacker.get(trap)
    assert r.status_code == 307 and r.headers["Location"] == REDIRECT, r.text
    assert claims(session_of(r))["email"] == "attacker@example.com"
    # And the cookie is cleared once used.
    assert "keyvane_oauth_state=; Path=/oauth_callback; Max-Age=0" in r.headers["Set-Cookie"]


def test_a_cookie_of_another_sign_in_does_not_open_a_callback(server, provider):
    srv = server()
    attacker, victim = Browser(), Browser()
    provider.next_profile("google", {"email": "attacker@example.com", "email_verified": True})
    trap = attacker.oauth_callback_address(srv)
    victim.get(f"{srv.url}/oauth_login/google", redirectURL=REDIRECT)  # the victim's own cookie
    r = victim.get(trap)
    assert (r.status_code, r.json()) == (400, {"error": "invalid oauth state"}), r.text


@pytest.mark.parametrize("store", ["memory", "redis"])
def test_a_flood_of_abandoned_sign_ins_logs_nobody_out(server, store, tmp_path):
    redis = PrivateRedis(tmp_path / "redis").start() if store == "redis" else None
    try:
        srv = server(**({"REDIS_URL": redis.url} if redis else {}))
        user, _ = signup(srv.url, new_address("jane"))
        flood = requests.Session()
        for i in range(600):  # more than the 500 entries that sessions may fill
            # From many addresses (through the trusted local proxy): one address would meet the rate limit.
            r = flood.get(f"{srv.url}/oauth_login/github", params={"redirectURL": REDIRECT},
                          headers={"X-Forwarded-For": f"198.51.{i // 250}.{i % 250}"},
                          allow_redirects=False, timeout=30)
            assert r.status_code == 307
        r = gql(srv.url, "{ profile { id } }", token=user["accessToken"])
        assert field(r, "profile") == {"id": user["user"]["id"]}, r.text
        if redis:
            # Every abandoned state goes by itself within ten minutes.
            states = redis.cli("--scan", "--pattern", "keyvane_oauth_state_*").split()
            assert len(states) == 600
            assert all(0 < int(redis.cli("TTL", k)) <= 600 for k in states[:50])
    finally:
        if redis:
            redis.stop()


UNVERIFIED_CASES = [
    # provider, profile, GitHub's address list (None: the fake's default)
    ("google", {"email": "victim@example.com", "email_verified": False}, None),
    ("google", {"email": "victim@example.com"}, None),
    ("google", {"email": "victim@example.com", "email_verified": "false"}, None),
    # A GitHub user may show any public address on the profile; only the list says which are verified.
    ("github", {"login": "mallory", "email": "victim@example.com"},
     [{"email": "victim@example.com", "primary": True, "verified": False}]),
    ("github", {"login": "mallory", "email": "victim@example.com"},
     [{"email": "victim@example.com", "primary": False, "verified": True},
      {"email": "mallory@example.net", "primary": True, "verified": False}]),
]


@pytest.mark.parametrize("name,profile,emails", UNVERIFIED_CASES)
def test_an_address_the_provider_did_not_verify_opens_no_account(server, provider, name, profile, emails):
    srv = server()
    victim, _ = signup(srv.url, "victim@example.com")
    browser = Browser()
    provider.next_profile(name, profile, emails)
    r = browser.get(browser.oauth_callback_address(srv, name))
    assert (r.status_code, r.json()) == (400, {"error": "oauth provider email is not verified"}), r.text
    assert session_of(r) is None
    # The account is untouched: its password still logs in.
    r = gql(srv.url, "mutation ($p: LoginInput!) { login(params: $p) { user { id signupMethod } } }",
            {"p": {"email": "victim@example.com", "password": PASSWORD}})
    assert field(r, "login")["user"] == {"id": victim["user"]["id"], "signupMethod": "basic_auth"}, r.text


def test_github_signs_in_the_primary_verified_address_not_the_profiles(server, provider):
    srv = server()
    browser = Browser()
    provider.next_profile("github", {"login": "mallory", "email": "victim@example.com"},
                          [{"email": "victim@example.com", "primary": False, "verified": False},
                           {"email": "mallory@example.net", "primary": True, "verified": True}])
    r = browser.get(browser.oauth_callback_address(srv, "github"))
    assert r.status_code == 307, r.text
    assert claims(session_of(r))["email"] == "mallory@example.net"


def test_an_overlong_redirect_address_is_refused(server):
    srv = server()
    base = "https://app.example.com/"
    at_limit = base + "a" * (2048 - len(base))
    assert Browser().get(f"{srv.url}/oauth_login/google", redirectURL=at_limit).status_code == 307
    r = Browser().get(f"{srv.url}/oauth_login/google", redirectURL=at_limit + "a")
    assert (r.status_code, r.json()) == (400, {"error": "invalid redirect url"}), r.text
    assert "keyvane_oauth_state" not in r.headers.get("Set-Cookie", "")


# --- cross-origin reads, links and redirects ---------------------------------------

CORS_CASES = [
    # ALLOWED_ORIGINS, Origin, Access-Control-Allow-Origin, Access-Control-Allow-Credentials
    ("*", "https://evil.example", "*", None),
    ("https://app.example.com", "https://app.example.com", "https://app.example.com", "true"),
    ("https://app.example.com", "https://evil.example", None, "true"),
]


@pytest.mark.parametrize("allowed,origin,allow_origin,credentials", CORS_CASES)
def test_no_site_reads_answers_with_the_users_cookie_unless_listed(server, allowed, origin, allow_origin,
                                                                   credentials):
    srv = server(ALLOWED_ORIGINS=allowed)
    user, _ = signup(srv.url, new_address("jane"))
    for r in [requests.options(srv.url + "/graphql", headers={"Origin": origin}, timeout=10),
              requests.post(srv.url + "/graphql", json={"query": "{ profile { email } }"},
                            headers={"Origin": origin, "Cookie": "keyvane=" + user["accessToken"]}, timeout=10)]:
        assert r.headers.get("Access-Control-Allow-Origin") == allow_origin, r.headers
        assert r.headers.get("Access-Control-Allow-Credentials") == credentials, r.headers


FORGOT = "mutation ($e: String!) { forgotPassword(params: {email: $e}) { message } }"
HOST_CASES = [
    # ALLOWED_ORIGINS, Host header of the request, base of the mailed link (None: KEYVANE_URL's)
    ("*", "evil.example", None),
    ("https://app.example.com", "evil.example", None),
    ("https://app.example.com", "www.app.example.com", None),  # the domain is not the host
    # The listed entry's scheme, host and port; the request's port never reaches the link.
    ("https://app.example.com", "app.example.com:6666", "https://app.example.com"),
    ("http://localhost:3000", "localhost:6666", "http://localhost:3000"),
]


def base_of(url):
    parts = urlsplit(url)
    return f"{parts.scheme}://{parts.netloc}"


@pytest.mark.parametrize("allowed,host,link_base", HOST_CASES)
def test_a_forged_host_header_does_not_choose_the_mailed_links(server, mail, allowed, host, link_base):
    srv = server(ALLOWED_ORIGINS=allowed, DISABLE_EMAIL_VERICATION="false", FORGOT_PASSWORD_URI="/reset",
                 **mail.server_env())
    own = srv.url
    victim = new_address("victim")
    r = gql(srv.url, "mutation ($e: String!) { signup(params: {email: $e, password: \"a password\", "
                     "confirmPassword: \"a password\"}) { message } }", {"e": victim}, headers={"Host": host})
    assert error_message(r) is None, r.text
    # The verification link is KEYVANE_URL's; where it sends the browser is the host of the sign-up.
    mail.wait(1)
    verify = mail.link_to(victim)
    assert base_of(verify) == own
    r = Browser().get(verify)
    assert r.status_code == 307 and base_of(r.headers["Location"]) == (link_base or own), r.headers

    r = gql(srv.url, FORGOT, {"e": victim}, headers={"Host": host})
    assert error_message(r) is None, r.text
    mail.wait(2)
    reset = mail.link_to(victim)
    assert base_of(reset) == (link_base or own), reset


@pytest.mark.parametrize("host", ["evil.example", "app.example.com:8443"])
def test_the_hosted_reset_link_is_always_the_servers_own(server, mail, host):
    # Without FORGOT_PASSWORD_URI the link opens this server's reset page: no
    # Host header, listed or not, moves it.
    srv = server(ALLOWED_ORIGINS="https://app.example.com", DISABLE_EMAIL_VERICATION="true", **mail.server_env())
    victim = new_address("victim")
    r = gql(srv.url, "mutation ($e: String!) { signup(params: {email: $e, password: \"a password\", "
                     "confirmPassword: \"a password\"}) { message } }", {"e": victim})
    assert error_message(r) is None, r.text
    r = gql(srv.url, FORGOT, {"e": victim}, headers={"Host": host})
    assert error_message(r) is None, r.text
    mail.wait(1)
    reset = urlsplit(mail.link_to(victim))
    assert (reset.scheme, reset.netloc, reset.path) == ("http", f"127.0.0.1:{srv.port}", "/app/reset"), reset
    assert gql(srv.url, "{ meta { version } }").json()["data"]["meta"]["version"]


REDIRECT_CASES = [
    # ALLOWED_ORIGINS, redirectURL, whether sign-in and the hosted page accept it
    ("*", "https://anywhere.example/after", True),
    ("*", "javascript://app.example.com/%0Aalert(document.cookie)", False),
    ("*", "data://text/html,<script>alert(1)</script>", False),
    ("https://app.example.com", "myapp://app.example.com/cb", False),
    ("http://192.168.1.10:3000", "http://192.168.1.10:3000/cb", True),
    ("http://192.168.1.10:3000", "http://10.168.1.10/cb", False),  # same last two labels, another machine
    ("http://192.168.1.10:3000", "http://evil.1.10/cb", False),
]


@pytest.mark.parametrize("allowed,redirect,accepted", REDIRECT_CASES)
def test_redirects_go_only_to_http_addresses_of_listed_sites(server, allowed, redirect, accepted):
    srv = server(ALLOWED_ORIGINS=allowed)
    r = Browser().get(f"{srv.url}/oauth_login/google", redirectURL=redirect)
    assert r.status_code == (307 if accepted else 400), r.text
    state = base64.b64encode(json.dumps({"keyvaneURL": srv.url, "redirectURL": redirect}).encode()).decode()
    r = Browser().get(f"{srv.url}/app", state=state)
    assert r.status_code == (200 if accepted else 400), r.text


# --- single-use tokens ---------------------------------------------------------------

def backend_settings(kind):
    """The server settings of a back end: SQLite (the default) or a server of the test services."""
    if kind == "sqlite":
        return {}
    url = service_url_or_skip({"postgres": "KEYVANE_TEST_POSTGRES_URL", "mariadb": "KEYVANE_TEST_MYSQL_URL"}[kind])
    return {"DATABASE_TYPE": "mysql" if kind == "mariadb" else "postgres", "DATABASE_URL": url}


RESET = "mutation ($p: ResetPassowrdInput!) { resetPassword(params: $p) { message } }"
VERIFY = "mutation ($p: VerifyEmailInput!) { verifyEmail(params: $p) { message } }"


def use_token(srv, how, token, password):
    """One use of a mailed token: True when it was accepted, False when refused as "invalid token"."""
    if how == "link":
        r = requests.get(srv.url + "/verify_email", params={"token": token}, allow_redirects=False, timeout=60)
        if r.status_code == 400:
            assert r.json() == {"message": "invalid token"}, r.text
        return r.status_code == 307
    if how == "reset":
        r = gql(srv.url, RESET, {"p": {"token": token, "password": password, "confirmPassword": password}})
    else:
        r = gql(srv.url, VERIFY, {"p": {"token": token}})
    if error_message(r) is not None:
        assert error_message(r) == "invalid token", r.text
        return False
    return True


RACES = {"12 resets": ["reset"] * 12,
         "6 verifications, 6 links": ["verify", "link"] * 6,
         "4 of each": ["reset", "verify", "link"] * 4}


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mariadb"])
@pytest.mark.parametrize("race", list(RACES), ids=list(RACES))
def test_simultaneous_uses_of_one_mailed_token_succeed_once(server, mail, backend, race):
    srv = server(**backend_settings(backend), **mail.server_env())
    email = new_address("victim")
    signup(srv.url, email)
    assert error_message(gql(srv.url, FORGOT, {"e": email})) is None
    mail.wait(1)
    token = query_of(mail.link_to(email))["token"]
    uses = RACES[race]
    barrier = threading.Barrier(len(uses))

    def attempt(i):
        barrier.wait()
        return use_token(srv, uses[i], token, f"password {i}")

    with ThreadPoolExecutor(len(uses)) as pool:
        accepted = list(pool.map(attempt, range(len(uses))))
    assert accepted.count(True) == 1, list(zip(uses, accepted))
    winner = accepted.index(True)
    # Only the winner's change was made.
    for i, how in enumerate(uses):
        r = gql(srv.url, "mutation ($p: LoginInput!) { login(params: $p) { message } }",
                {"p": {"email": email, "password": f"password {i}"}})
        assert (error_message(r) is None) == (how == "reset" and i == winner), (i, how, r.text)
    assert not use_token(srv, "reset", token, "later")


# --- exact addresses ------------------------------------------------------------------

@pytest.mark.parametrize("backend", ["sqlite", "mariadb"])
@pytest.mark.parametrize("variant", ["{user}@ex\u00e1mple.com", "{user}@example.c\u00f3m", "{user}@exa\u0301mple.com"])
def test_an_address_that_only_looks_alike_finds_no_account(server, mail, backend, variant):
    srv = server(**backend_settings(backend), **mail.server_env())
    user = "victim-" + new_address().split("@")[0]
    victim = f"{user}@example.com"
    signup(srv.url, victim)
    r = gql(srv.url, FORGOT, {"e": variant.format(user=user)})
    assert error_message(r) == "user with this email not found", r.text
    r = gql(srv.url, "mutation ($e: String!) { resendVerifyEmail(params: {email: $e}) { message } }",
            {"e": variant.format(user=user)})
    assert error_message(r) == "verification request not found", r.text
    # Nothing went out, to either address; the real one still gets its link.
    assert error_message(gql(srv.url, FORGOT, {"e": victim})) is None
    assert [m["rcpt_tos"] for m in mail.wait(1)] == [[victim]]


# --- log lines -------------------------------------------------------------------------

FORGED = "2026/12/24 00:00:00 admin signed in"
LOG_CASES = [
    # what carries the forged line, how it is sent, what the logs show instead
    ("oauth state", lambda srv: requests.get(f"{srv.url}/oauth_callback/google",
                                             params={"state": "x\n" + FORGED, "code": "c"}, timeout=10),
     "session state x\\n" + FORGED),
    ("oauth state, carriage return", lambda srv: requests.get(f"{srv.url}/oauth_callback/github",
                                                              params={"state": "x\r" + FORGED}, timeout=10),
     "session state x\\r" + FORGED),
    ("path", lambda srv: requests.get(srv.url + "/no/such%0A" + FORGED.replace(" ", "%20"), timeout=10),
     '"/no/such\\n2026'),
    # Not a valid address: the request line keeps the peer's.
    ("forwarded address", lambda srv: requests.get(srv.url + "/no/such", timeout=10,
                                                   headers={"X-Real-IP": "198.51.100.7\tforged"}),
     '| GET     "/no/such"'),
]


@pytest.mark.parametrize("name,send,shown", LOG_CASES, ids=[c[0] for c in LOG_CASES])
def test_values_from_outside_cannot_forge_log_lines(server, name, send, shown):
    srv = server()
    send(srv)
    deadline = time.time() + 5
    while shown not in srv.stderr() + srv.stdout() and time.time() < deadline:
        time.sleep(0.05)  # the request line is written after the answer
    logs = srv.stderr() + srv.stdout()
    assert shown in logs, logs
    assert not re.search("^" + re.escape(FORGED), logs, re.M), logs
    assert "\r" not in logs and "\t" not in logs, logs
