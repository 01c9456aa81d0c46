"""Sign-in with Google and GitHub through the real binary and a fake provider.

The fake provider (tests/support/fake_oauth_provider.py) plays both providers on
loopback; the server reaches it through the GOOGLE_*_URL and GITHUB_*_URL
settings. A test walks the browser's way: GET /oauth_login/<provider>, follow
the 307 to the fake's authorization endpoint, which answers 302 to the
server's /oauth_callback/<provider> with a code and the state. Users are read
from (and seeded into) the server's SQLite file; a session counts as live when
the `profile` query accepts the cookie the callback set.
"""
import functools
import re
import sqlite3
import time
from urllib.parse import parse_qsl, urlencode, urlsplit

import pyotp
import pytest
import requests

from fake_oauth_provider import CLIENTS, TRUNCATED
import helpers
from helpers import bcrypt_hash
from private_services import PrivateRedis, closed_port
from tokens import claims

TIMESTAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
REDIRECT = "https://app.example.com/after?tab=1&q=a%20b"
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
# A successful callback sets the session cookie and clears the state cookie.
session_cookie = functools.partial(
    helpers.session_cookie,
    beside=r"keyvane_oauth_state=; Path=/oauth_callback; Max-Age=0; HttpOnly; (Secure; )?SameSite=Lax")
GOOGLE_SCOPE = "https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile"
PROFILE = "{ profile { id email signupMethod firstName lastName emailVerifiedAt image } }"
ADA_GOOGLE = {"sub": "1", "email": "ada@example.com", "email_verified": True, "given_name": "Ada",
              "family_name": "Lovelace", "picture": "https://lh3.example.com/ada.png", "name": "Ada Lovelace"}


# --- fixtures and helpers --------------------------------------------------

@pytest.fixture
def start(keyvane, provider):
    """start(env=..., google=True, github=True): a server whose providers are the fake."""
    def run(env=None, google=True, github=True):
        # Port 0: the port the server binds.
        settings = {**provider.settings(google, github), "KEYVANE_URL": "http://127.0.0.1:0", **(env or {})}
        return keyvane(env=settings)
    return run


# The state cookie each server last set, by address: the one browser of these tests
# carries it back to that server's callback (its Path is /oauth_callback).
STATE_COOKIES = {}
STATE_COOKIE = re.compile(r"keyvane_oauth_state=([0-9a-f-]{36}); Path=/oauth_callback; Max-Age=600; HttpOnly; "
                          r"(Secure; )?SameSite=Lax")


def get(url, **params):
    parts = urlsplit(url)
    headers = {}
    if parts.path.startswith("/oauth_callback/") and parts.netloc in STATE_COOKIES:
        headers["Cookie"] = "keyvane_oauth_state=" + STATE_COOKIES[parts.netloc]
    r = requests.get(url, params=params or None, headers=headers, allow_redirects=False, timeout=30)
    if parts.path.startswith("/oauth_login/"):
        for cookie in r.raw.headers.getlist("Set-Cookie"):
            m = STATE_COOKIE.fullmatch(cookie)
            assert m, cookie
            STATE_COOKIES[parts.netloc] = m.group(1)
    return r


def begin(srv, name, redirect=REDIRECT):
    return get(f"{srv.url}/oauth_login/{name}", redirectURL=redirect)


def callback_url(srv, name, redirect=REDIRECT):
    """The address the provider sends the browser back to, with a fresh code."""
    r = begin(srv, name, redirect)
    assert r.status_code == 307, r.text
    authorized = get(r.headers["Location"])
    assert authorized.status_code == 302, authorized.text
    return authorized.headers["Location"]


def sign_in(srv, provider, name, profile, redirect=REDIRECT):
    provider.next_profile(name, profile)
    return get(callback_url(srv, name, redirect))


def params_of(url):
    return dict(parse_qsl(urlsplit(url).query, keep_blank_values=True))


def with_params(url, **params):
    """`url` with its query parameters replaced by `params`, path kept."""
    parts = urlsplit(url)
    return f"{parts.scheme}://{parts.netloc}{parts.path}?{urlencode(params)}"


def users(srv):
    with sqlite3.connect(srv.workdir / "keyvane.db", timeout=10) as db:
        db.row_factory = sqlite3.Row
        return {row["email"]: dict(row) for row in db.execute("SELECT * FROM keyvane_users")}


def seed_user(srv, email, password_hash, signup_method, verified_at):
    with sqlite3.connect(srv.workdir / "keyvane.db", timeout=10) as db:
        db.execute("INSERT INTO keyvane_users (first_name, last_name, email, password, signup_method, "
                   "email_verified_at, created_at, updated_at, image) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   ("Old", "Name", email, password_hash, signup_method, verified_at, 1_600_000_000, 1_600_000_000,
                    "https://img.example.com/old.png"))


def profile(srv, token):
    r = srv.gql(PROFILE, headers={"Cookie": f"keyvane={token}"})
    return r.json()


def refused(r, status, body):
    assert (r.status_code, r.json()) == (status, body), r.text
    assert not r.raw.headers.getlist("Set-Cookie")


# --- sign-in -----------------------------------------------------------------

def test_google_sign_in_sends_the_browser_to_the_provider(start, provider):
    srv = start()
    r = begin(srv, "google")
    assert r.status_code == 307, r.text
    location = r.headers["Location"]
    assert location.startswith(provider.url + "/o/oauth2/auth?")
    pairs = parse_qsl(urlsplit(location).query, keep_blank_values=True)
    assert [k for k, _ in pairs] == ["client_id", "redirect_uri", "response_type", "scope", "state"]
    got = dict(pairs)
    assert got["client_id"] == CLIENTS["google"][0]
    assert got["redirect_uri"] == srv.url + "/oauth_callback/google"
    assert got["response_type"] == "code"
    assert got["scope"] == GOOGLE_SCOPE
    assert re.fullmatch(UUID + "___" + re.escape(REDIRECT), got["state"]), got["state"]
    # Blanks travel as "+", every reserved character percent-encoded.
    assert "scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email+https%3A%2F%2F" in location


def test_github_sign_in_asks_only_for_the_addresses(start, provider):
    srv = start()
    r = begin(srv, "github")
    assert r.status_code == 307, r.text
    assert r.headers["Location"].startswith(provider.url + "/login/oauth/authorize?")
    pairs = parse_qsl(urlsplit(r.headers["Location"]).query, keep_blank_values=True)
    assert [k for k, _ in pairs] == ["client_id", "redirect_uri", "response_type", "scope", "state"]
    assert dict(pairs)["scope"] == "user:email"  # the e-mails endpoint needs it
    assert dict(pairs)["redirect_uri"] == srv.url + "/oauth_callback/github"


def test_sign_in_refusals(start):
    srv = start()
    cases = [
        ("google", {}, 400, {"error": "invalid redirect url"}),
        ("google", {"redirectURL": ""}, 400, {"error": "invalid redirect url"}),
        ("facebook", {}, 400, {"error": "invalid redirect url"}),  # before the provider is looked at
        ("facebook", {"redirectURL": REDIRECT}, 422, {"message": "Invalid oauth provider"}),
        ("Google", {"redirectURL": REDIRECT}, 422, {"message": "Invalid oauth provider"}),
        # CR and LF would add header fields to the final redirect.
        ("google", {"redirectURL": "https://app.example.com/\r\nSet-Cookie: x=1"}, 400,
         {"error": "invalid redirect url"}),
    ]
    for name, params, status, body in cases:
        r = get(f"{srv.url}/oauth_login/{name}", **params)
        assert (r.status_code, r.json()) == (status, body), (name, params, r.text)


def test_sign_in_checks_the_redirect_against_the_allowed_origins(start):
    srv = start(env={"ALLOWED_ORIGINS": "https://app.example.com"})
    assert begin(srv, "google", "https://app.example.com/done").status_code == 307
    refused(begin(srv, "google", "https://evil.example.net/"), 400, {"error": "invalid redirect url"})


def test_provider_without_configuration(start):
    srv = start(google=False)
    refused(begin(srv, "google"), 400, {"error": "oauth provider is not configured"})
    # A state issued for GitHub serves GitHub's callback only.
    state = params_of(callback_url(srv, "github"))["state"]
    refused(get(srv.url + "/oauth_callback/google", state=state, code="c"), 400, {"error": "invalid oauth state"})


# --- callback refusals -------------------------------------------------------

def test_callback_refusals_of_the_state(start, provider):
    srv = start()
    refused(get(srv.url + "/oauth_callback/google", state="never-issued___" + REDIRECT, code="c"), 400,
            {"error": "invalid oauth state"})
    refused(get(srv.url + "/oauth_callback/google", code="c"), 400, {"error": "invalid oauth state"})

    # A state serves one callback.
    provider.next_profile("google", ADA_GOOGLE)
    back = callback_url(srv, "google")
    provider_code = params_of(back)["code"]
    assert get(back).status_code == 307
    refused(get(back), 400, {"error": "invalid oauth state"})

    # A redirect address holding the separator passes the sign-in, not the callback.
    back = callback_url(srv, "google", "https://app.example.com/a___b")
    refused(get(back), 400, {"error": "invalid redirect url"})
    refused(get(back), 400, {"error": "invalid oauth state"})

    # An unknown provider at the callback also uses up the state.
    back = callback_url(srv, "google")
    refused(get(with_params(back.replace("/google", "/facebook"), **params_of(back))), 400,
            {"error": "invalid oauth provider"})
    refused(get(back), 400, {"error": "invalid oauth state"})
    assert provider_code not in srv.stdout() + srv.stderr()


def test_a_session_entry_is_no_state(start, provider):
    srv = start()
    token = session_cookie(sign_in(srv, provider, "google", ADA_GOOGLE))
    user_id = claims(token)["id"]
    # The user's id is the key of the user's session entry: it must not pass for a state.
    refused(get(srv.url + "/oauth_callback/google", state=user_id, code="c"), 400, {"error": "invalid oauth state"})
    assert profile(srv, token)["data"]["profile"]["email"] == "ada@example.com"


@pytest.mark.parametrize("name,error", [
    ("google", 'invalid google exchange code: oauth2: "invalid_grant" "Malformed auth code."'),
    ("github", 'invalid github exchange code: oauth2: "bad_verification_code" '
               '"The code passed is incorrect or expired." "https://docs.github.com/apps/troubleshooting-oauth-apps"'),
])
def test_a_made_up_code_fails_at_the_exchange_and_uses_up_the_state(start, name, error):
    srv = start()
    back = callback_url(srv, name)
    made_up = with_params(back, code="made-up", state=params_of(back)["state"])
    refused(get(made_up), 400, {"error": error})
    refused(get(back), 400, {"error": "invalid oauth state"})
    assert users(srv) == {}


# --- successful sign-ins -----------------------------------------------------

def test_first_google_sign_in_creates_a_verified_user(start, provider):
    srv = start()
    before = int(time.time())
    provider.next_profile("google", dict(ADA_GOOGLE, email="Ada@Example.com"))
    back = callback_url(srv, "google")
    r = get(back)
    after = int(time.time())
    assert r.status_code == 307, r.text
    assert r.headers["Location"] == REDIRECT
    assert r.content == b""
    token = session_cookie(r)

    row = users(srv)["ada@example.com"]  # in lower case, as a sign-up stores it
    assert row["signup_method"] == "google"
    assert row["password"] == ""
    assert (row["first_name"], row["last_name"], row["image"]) == ("Ada", "Lovelace", "https://lh3.example.com/ada.png")
    assert before <= row["email_verified_at"] <= after
    c = claims(token)
    assert (c["token_type"], c["email"], c["id"]) == ("access_token", "ada@example.com", str(row["id"]))
    assert profile(srv, token)["data"]["profile"]["signupMethod"] == "google"

    # Google's client credentials travel in the body; the profile is fetched with the bearer token.
    (exchange,) = provider.received("/token")
    assert "Authorization" not in exchange["headers"]
    assert exchange["form"] == {"client_id": CLIENTS["google"][0], "client_secret": CLIENTS["google"][1],
                                "code": params_of(back)["code"], "grant_type": "authorization_code",
                                "redirect_uri": srv.url + "/oauth_callback/google"}
    (info,) = provider.received("/oauth2/v3/userinfo")
    assert info["headers"]["Authorization"].startswith("Bearer ya29.")

    state = params_of(back)["state"]
    log = srv.stderr()
    assert re.search("^" + TIMESTAMP + re.escape("url: /oauth_callback/google") + "$", log, re.M), log
    assert re.search("^" + TIMESTAMP + re.escape("session state " + state) + "$", log, re.M), log
    assert re.search("^" + TIMESTAMP + re.escape(state.replace("___", " ")) + "$", log, re.M), log
    assert params_of(back)["code"] not in log + srv.stdout()


def test_repeated_google_sign_in_keeps_the_user_and_its_method(start, provider):
    srv = start()
    first = claims(session_cookie(sign_in(srv, provider, "google", ADA_GOOGLE)))["id"]
    second = claims(session_cookie(sign_in(srv, provider, "google", dict(ADA_GOOGLE, given_name="Augusta"))))["id"]
    assert first == second
    row = users(srv)["ada@example.com"]
    assert (row["signup_method"], row["first_name"]) == ("google", "Augusta")


def test_github_sign_in_of_a_password_user(start, provider):
    srv = start()
    password_hash = bcrypt_hash("correct horse")
    seed_user(srv, "grace@example.com", password_hash, "basic_auth", 1_700_000_000)
    with sqlite3.connect(srv.workdir / "keyvane.db", timeout=10) as db:  # the verification link proved it
        db.execute("INSERT INTO keyvane_email_proofs (user_id, email, proven_at, source) SELECT id, email, "
                   "1700000000, 'link' FROM keyvane_users")
    r = sign_in(srv, provider, "github", {"login": "grace", "id": 9, "email": "grace@example.com",
                                          "name": "Grace Hopper", "avatar_url": "https://avatars.example.com/9"})
    assert r.status_code == 307, r.text
    assert r.headers["Location"] == REDIRECT
    token = session_cookie(r)
    row = users(srv)["grace@example.com"]
    assert row["signup_method"] == "basic_auth,github"
    assert row["password"] == password_hash
    assert (row["first_name"], row["last_name"], row["image"]) == ("Grace", "Hopper", "https://avatars.example.com/9")
    assert row["email_verified_at"] > 1_700_000_000
    assert profile(srv, token)["data"]["profile"]["signupMethod"] == "basic_auth,github"
    login = srv.gql('mutation { login(params: {email: "grace@example.com", password: "correct horse"}) { message } }')
    assert login.json()["data"]["login"]["message"] == "Logged in successfully", login.text

    # GitHub's client authentication is found out (HTTP Basic first); the user API gets "token <token>".
    (exchange,) = provider.received("/login/oauth/access_token")
    assert exchange["headers"]["Authorization"].startswith("Basic ")
    (info,) = provider.received("/user")
    assert info["headers"]["Authorization"].startswith("token gho_")
    assert info["headers"]["User-Agent"].startswith("Keyvane")


def test_an_account_with_an_authenticator_app_is_redirected_with_an_mfa_token(start, provider):
    """A provider sign-in is a first factor: with an app enrolled, the callback signs nothing in
    and hands the page a token for verifyMfa instead."""
    srv = start(env={"MFA_ENCRYPTION_KEY": "k" * 32})
    token = session_cookie(sign_in(srv, provider, "google", ADA_GOOGLE))
    auth = {"Cookie": f"keyvane={token}"}
    # An account without a password enrols without one.
    enrolled = srv.gql("mutation { enrollTotp { uri } }", headers=auth).json()
    app = pyotp.parse_uri(enrolled["data"]["enrollTotp"]["uri"])
    confirmed = srv.gql("mutation ($c: String!) { confirmTotp(params: {code: $c}) { recoveryCodes } }",
                        {"c": app.now()}, headers=auth).json()
    assert len(confirmed["data"]["confirmTotp"]["recoveryCodes"]) == 10, confirmed

    r = sign_in(srv, provider, "google", ADA_GOOGLE)
    assert r.status_code == 307, r.text
    location = r.headers["Location"]
    assert location.startswith(REDIRECT + "&mfa_required=true&mfa_token="), location
    assert params_of(location)["tab"] == "1"
    cookies = r.raw.headers.getlist("Set-Cookie")
    assert [c for c in cookies if c.startswith("keyvane=")] == [], cookies
    done = srv.gql("mutation ($p: VerifyMfaInput!) { verifyMfa(params: $p) { accessToken } }",
                   {"p": {"mfaToken": params_of(location)["mfa_token"], "recoveryCode":
                          confirmed["data"]["confirmTotp"]["recoveryCodes"][0]}}).json()
    access = done["data"]["verifyMfa"]["accessToken"]
    assert profile(srv, access)["data"]["profile"]["email"] == "ada@example.com"


def test_sign_in_to_a_never_verified_account_discards_its_password(start, provider):
    srv = start()
    seed_user(srv, "ada@example.com", bcrypt_hash("squatter's choice"), "basic_auth", 0)
    assert sign_in(srv, provider, "google", ADA_GOOGLE).status_code == 307
    row = users(srv)["ada@example.com"]
    assert (row["signup_method"], row["password"]) == ("basic_auth,google", "")
    assert row["email_verified_at"] > 0
    login = srv.gql('mutation { login(params: {email: "ada@example.com", password: "squatter\'s choice"}) '
                    '{ message } }')
    assert login.json()["errors"][0]["message"] == "invalid password", login.text


def test_github_names(start, provider):
    srv = start()
    cases = [
        ("two@example.com", "Ada Lovelace", ("Ada", "Lovelace")),
        ("one@example.com", "Ada", ("Ada", "")),
        ("null@example.com", None, ("", "")),
        ("three@example.com", "Ada King Lovelace", ("Ada", "King")),
        # An existing user's names are replaced, by empty ones too.
        ("two@example.com", None, ("", "")),
    ]
    for email, name, expected in cases:
        r = sign_in(srv, provider, "github", {"email": email, "name": name, "avatar_url": None})
        assert r.status_code == 307, (email, name, r.text)
        row = users(srv)[email]
        assert (row["first_name"], row["last_name"], row["image"]) == (*expected, ""), (email, name)


@pytest.mark.parametrize("name,answer,error", [
    ("google", {"sub": "1", "given_name": "Ada"}, "oauth provider returned no email address"),
    # GitHub's address comes from its e-mails endpoint, here without one.
    ("github", {"login": "ada", "email": None, "name": "Ada Lovelace"}, "oauth provider email is not verified"),
])
def test_a_profile_without_address_signs_in_nobody(start, provider, name, answer, error):
    srv = start()
    refused(sign_in(srv, provider, name, answer), 400, {"error": error})
    assert users(srv) == {}


def test_a_write_the_database_refuses_answers_500_and_keeps_its_text_in_the_log(start, provider):
    srv = start()
    with sqlite3.connect(srv.workdir / "keyvane.db", timeout=10) as db:
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON keyvane_users "
                   "BEGIN SELECT RAISE(ABORT, 'users are read-only'); END")
    r = sign_in(srv, provider, "google", ADA_GOOGLE)
    refused(r, 500, {"error": "internal server error"})
    assert "users are read-only" in srv.stderr()
    assert srv.gql("{ meta { version } }").status_code == 200


# --- the provider's answers ----------------------------------------------------

def test_client_authentication_falls_back_to_the_body_and_remembers_it(start, provider):
    provider.github_client_auth = "body"
    srv = start()
    profile_of = {"email": "ada@example.com", "name": "Ada"}
    assert sign_in(srv, provider, "github", profile_of).status_code == 307
    tries = provider.received("/login/oauth/access_token")
    assert ["Authorization" in t["headers"] for t in tries] == [True, False]
    assert tries[1]["form"]["client_secret"] == CLIENTS["github"][1]
    assert sign_in(srv, provider, "github", profile_of).status_code == 307
    assert len(provider.received("/login/oauth/access_token")) == 3


def test_answers_that_are_no_profile(start, provider):
    srv = start()
    cases = [
        ((401, "application/json", '{"error":"invalid_request"}'), "oauth provider returned no email address"),
        ((200, "text/html", "<html>maintenance</html>"), "oauth provider returned no email address"),
        ((200, "application/json", TRUNCATED), 'failed to read google response body: GET "'),
    ]
    for answer, error in cases:
        provider.userinfo_answer["google"] = answer
        r = sign_in(srv, provider, "google", ADA_GOOGLE)
        assert r.status_code == 400, r.text
        assert r.json()["error"].startswith(error), (answer, r.text)
    assert users(srv) == {}


def test_token_endpoint_failures(start, provider):
    srv = start(env={"OAUTH_TIMEOUT_SECONDS": "1"})
    provider.token_answer["google"] = (500, "text/html", "<html>oops</html>")
    r = sign_in(srv, provider, "google", ADA_GOOGLE)
    refused(r, 400, {"error": "invalid google exchange code: oauth2: cannot fetch token: 500: <html>oops</html>"})

    provider.token_delay["google"] = 3
    r = sign_in(srv, provider, "google", ADA_GOOGLE)
    assert r.status_code == 400, r.text
    error = r.json()["error"]
    assert error.startswith(f'invalid google exchange code: POST "{provider.url}/token": '), error
    assert "timed out" in error, error


def test_unusable_user_info_addresses(start, provider):
    closed = f"http://127.0.0.1:{closed_port()}/oauth2/v3/userinfo"
    srv = start(env={"GOOGLE_USER_INFO_URL": closed, "GITHUB_USER_INFO_URL": "not a url"})
    r = sign_in(srv, provider, "google", ADA_GOOGLE)
    assert r.status_code == 400, r.text
    assert r.json()["error"].startswith(f'GET "{closed}": '), r.text
    r = sign_in(srv, provider, "github", {"email": "ada@example.com"})
    assert r.status_code == 400, r.text
    assert r.json()["error"].startswith('error creating github user info request: invalid URL "not a url": '), r.text
    assert users(srv) == {}


# --- the state in Redis ----------------------------------------------------------

@pytest.fixture
def own_redis(tmp_path):
    """A Redis server of this test alone (it is stopped midway)."""
    redis = PrivateRedis(tmp_path / "redis").start()
    yield redis
    redis.stop()


def test_state_entry_in_redis(start, provider, own_redis):
    # The browser endpoints' rate counters would be keys of this database too.
    srv = start(env={"REDIS_URL": own_redis.url, "RATE_LIMITS": "off"})
    r = begin(srv, "google")
    assert r.status_code == 307, r.text
    state = params_of(r.headers["Location"])["state"]
    assert own_redis.cli("GET", "keyvane_oauth_state_" + state) == "google"
    assert 590 < int(own_redis.cli("TTL", "keyvane_oauth_state_" + state)) <= 600
    # Beside it, the states in flight of all clients and of this one, each scored by its expiry.
    key = "keyvane_oauth_state_" + state
    assert sorted(own_redis.cli("KEYS", "*").split("\n")) == sorted(
        [key, "keyvane_oauth_states", "keyvane_oauth_states:127.0.0.1"])
    for counted in ("keyvane_oauth_states", "keyvane_oauth_states:127.0.0.1"):
        assert own_redis.cli("ZRANGE", counted, "0", "-1") == key
    get(f"{srv.url}/oauth_login/facebook", redirectURL=REDIRECT)
    assert own_redis.cli("DBSIZE") == "3"  # nothing stored for an unknown provider

    # The callback consumes the state and stores the session under the user's id.
    provider.next_profile("google", ADA_GOOGLE)
    back = get(r.headers["Location"]).headers["Location"]
    token = session_cookie(get(back))
    assert own_redis.cli("EXISTS", "keyvane_oauth_state_" + state, "keyvane_oauth_states") == "0"
    assert own_redis.cli("GET", "keyvane_" + claims(token)["id"]).count(".") == 2  # the refresh token

    # Without the store, no sign-in starts.
    own_redis.kill()
    refused(begin(srv, "google"), 400, {"error": "session store unavailable"})
