"""Account takeovers through the real binary: each test runs the attack and
shows it refused, the victim's account as it was, and the server still
answering at once afterwards.

- a sign-up of the address a verified user is changing to, before the user
  follows the mailed link;
- a sign-up while the user lookup fails (PostgreSQL or MariaDB with the
  users table locked past the statement deadline);
- a squatter's password account on an address that a provider later vouches
  for (email verification off, so the sign-up was verified without proof);
- an OAuth state presented at another provider's callback.
"""
import re
import subprocess
import threading
from urllib.parse import parse_qsl, urlsplit

import pytest
import requests

from keyvane import ADMIN_SECRET, free_port
from private_services import PrivateMariadb, PrivatePostgres, wait_until

PASSWORD = "victim's password"
ATTACKER = "attacker's password"
SIGNUP = "mutation ($p: SignUpInput!) { signup(params: $p) { message accessToken user { id email } } }"
LOGIN = "mutation ($p: LoginInput!) { login(params: $p) { message accessToken user { id } } }"
UPDATE = "mutation ($p: UpdateProfileInput!) { updateProfile(params: $p) { message } }"
PROFILE = "{ profile { id email signupMethod } }"
META = "{ meta { version } }"
ALREADY = "you have already signed up. Please login"
REDIRECT = "https://app.example.com/after"
STATE_COOKIE = re.compile(r"keyvane_oauth_state=([0-9a-f-]{36});")


def gql(srv, query, variables=None, token=None):
    headers = {"Authorization": f"Bearer {token}"} if token else None
    r = srv.gql(query, variables, headers=headers)
    assert r.status_code == 200, r.text
    return r.json()


def error(answer):
    return (answer.get("errors") or [{}])[0].get("message")


def sign_up(srv, email, password):
    return gql(srv, SIGNUP, {"p": {"email": email, "password": password, "confirmPassword": password}})


def log_in(srv, email, password):
    return gql(srv, LOGIN, {"p": {"email": email, "password": password}})


def token_of(answer, field):
    data = answer.get("data") or {}
    assert data.get(field) and data[field].get("accessToken"), answer
    return data[field]["accessToken"]


def follow_link(sink, address):
    """Follows the link of the latest mail to `address`, once it has come."""
    wait_until(lambda: any(m["rcpt_tos"] == [address] and "href" in m["body"] for m in sink.messages()), 20,
               f"a link to {address}")
    r = requests.get(sink.link_to(address), allow_redirects=False, timeout=10)
    assert r.status_code == 307, r.text


def still_answers(srv):
    assert gql(srv, META)["data"]["meta"]["version"]


def users(srv):
    answer = srv.gql("{ users { id email } }", headers={"x-keyvane-admin-secret": ADMIN_SECRET}).json()
    return {u["email"]: u for u in answer["data"]["users"]}


# --- a pending address change -------------------------------------------------

def test_a_sign_up_cannot_take_an_account_whose_address_change_is_pending(start_mailing, sink):
    srv = start_mailing()
    assert sign_up(srv, "victim@example.com", PASSWORD)["data"]["signup"]["user"]
    follow_link(sink, "victim@example.com")
    victim = log_in(srv, "victim@example.com", PASSWORD)
    token, victim_id = token_of(victim, "login"), victim["data"]["login"]["user"]["id"]

    # A session alone cannot move the account: the current password is needed.
    refused = gql(srv, UPDATE, {"p": {"email": "new@example.com"}}, token)
    assert error(refused) == "please enter your current password to change the email", refused
    changed = gql(srv, UPDATE, {"p": {"email": "new@example.com", "oldPassword": PASSWORD}}, token)
    assert changed["data"]["updateProfile"]["message"].startswith("Profile details updated successfully."), changed

    # The attack: the new address signed up before the victim follows the link.
    attack = sign_up(srv, "new@example.com", ATTACKER)
    assert error(attack) == ALREADY, attack
    assert error(log_in(srv, "new@example.com", ATTACKER)) is not None
    still_answers(srv)

    # The victim's link still works and the account is the victim's.
    follow_link(sink, "new@example.com")
    again = log_in(srv, "new@example.com", PASSWORD)
    assert again["data"]["login"]["user"]["id"] == victim_id, again
    assert error(log_in(srv, "new@example.com", ATTACKER)) == "invalid password"

    # The old address heard of the change, with the new one masked.
    sink.wait(3)
    notices = [m for m in sink.messages() if m["rcpt_tos"] == ["victim@example.com"]
               and ["Subject", "Your email address was changed"] in m["headers"]]
    assert len(notices) == 1, sink.messages()
    assert "n***@example.com" in notices[0]["body"] and "new@example.com" not in notices[0]["body"]
    assert "href" not in notices[0]["body"]


# --- a lookup that fails ------------------------------------------------------

class Locker:
    """A client of the database holding the users table locked until release()."""

    def __init__(self, command, lock, unlock):
        self.unlock = unlock
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write(lock + " SELECT 'locked';\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "locked"

    def release(self):
        self.proc.stdin.write(self.unlock + "\n")
        self.proc.stdin.close()
        self.proc.wait(10)


def postgres():
    pg = PrivatePostgres()
    # The port is the one the server took when it started.
    client = lambda: ["psql", "-h", "127.0.0.1", "-p", str(pg.port), "-U", "postgres", "-d", "keyvane", "-X",  # noqa: E731
                      "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1"]
    return (pg, "postgres", lambda sql: pg.query(sql),
            lambda: Locker(client(), "BEGIN; LOCK TABLE keyvane_users IN ACCESS EXCLUSIVE MODE;", "COMMIT;"))


def mariadb():
    my = PrivateMariadb()
    client = lambda: ["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", str(my.port), "-u", "root", "-N", "-B",  # noqa: E731
                      "-n", "keyvane"]
    return (my, "mysql", lambda sql: [line.split("\t") for line in my.cli("USE keyvane; " + sql).stdout.splitlines()],
            lambda: Locker(client(), "LOCK TABLES keyvane_users WRITE;", "UNLOCK TABLES;"))


@pytest.mark.parametrize("database", [postgres, mariadb])
def test_a_failed_lookup_does_not_let_a_sign_up_take_the_account(keyvane, database):
    timeout = 2
    server, db_type, query, lock = database()
    with server:
        srv = keyvane(env={"DATABASE_TYPE": db_type, "DATABASE_URL": server.url,
                           "DATABASE_STATEMENT_TIMEOUT_SECONDS": timeout})
        victim = sign_up(srv, "victim@example.com", PASSWORD)  # no SMTP: verified and signed in at once
        victim_token = token_of(victim, "signup")
        rows = "SELECT id, password, first_name, email_verified_at FROM keyvane_users"
        before = query(rows)

        # The users table locked by another client: the sign-up's lookup runs past its deadline.
        locker = lock()
        answers = []
        lookups = srv.stdout().count("FROM keyvane_users WHERE email")
        attack = threading.Thread(target=lambda: answers.append(sign_up(srv, "victim@example.com", ATTACKER)))
        attack.start()
        # The lock goes as soon as the lookup has failed: a save taking the failure for
        # "not found" would run at once after it.
        wait_until(lambda: srv.stdout().count("FROM keyvane_users WHERE email") > lookups, timeout + 10,
                   "the failed lookup")
        locker.release()
        attack.join(30)

        assert answers and error(answers[0]) not in (None, ALREADY), answers
        assert not (answers[0].get("data") or {}).get("signup"), answers
        assert query(rows) == before
        assert error(sign_up(srv, "victim@example.com", ATTACKER)) == ALREADY
        assert error(log_in(srv, "victim@example.com", ATTACKER)) == "invalid password"
        assert gql(srv, PROFILE, token=victim_token)["data"]["profile"]["email"] == "victim@example.com"
        still_answers(srv)


# --- provider sign-in onto an address nobody proved --------------------------

@pytest.fixture
def start_with_provider(keyvane, provider):
    def run(env=None):
        port = free_port()
        return keyvane(env={**provider.settings(), "KEYVANE_URL": f"http://127.0.0.1:{port}", **(env or {})},
                       port=port)
    return run


def begin(srv, name):
    """GET /oauth_login/<name>: the provider's authorization address and the state cookie."""
    r = requests.get(f"{srv.url}/oauth_login/{name}", params={"redirectURL": REDIRECT}, allow_redirects=False,
                     timeout=10)
    assert r.status_code == 307, r.text
    cookie = STATE_COOKIE.search(r.headers["Set-Cookie"]).group(1)
    return r.headers["Location"], cookie


def provider_sign_in(srv, provider, name, profile):
    """The browser's way through the sign-in; gives the callback's answer."""
    provider.next_profile(name, profile)
    location, cookie = begin(srv, name)
    back = requests.get(location, allow_redirects=False, timeout=10)
    assert back.status_code == 302, back.text
    return requests.get(back.headers["Location"], headers={"Cookie": f"keyvane_oauth_state={cookie}"},
                        allow_redirects=False, timeout=30)


def cookie_token(r):
    m = re.search(r"(?:^|, )keyvane=([^;]+);", r.headers.get("Set-Cookie", ""))
    assert m, r.headers
    return m.group(1)


def test_a_provider_ends_a_squatters_password_and_sessions(start_with_provider, provider):
    srv = start_with_provider()  # no SMTP: sign-ups are verified without proof
    squat = sign_up(srv, "bob@gmail.test", ATTACKER)
    squatter = token_of(squat, "signup")
    second = token_of(log_in(srv, "bob@gmail.test", ATTACKER), "login")

    # Bob signs in with Google; the provider writes his address in capitals.
    r = provider_sign_in(srv, provider, "google", {"sub": "b", "email": "Bob@Gmail.TEST", "email_verified": True,
                                                   "given_name": "Bob"})
    assert r.status_code == 307, r.text
    bob = cookie_token(r)
    mine = gql(srv, PROFILE, token=bob)["data"]["profile"]
    assert mine["email"] == "bob@gmail.test" and mine["id"] == squat["data"]["signup"]["user"]["id"], mine

    for token in (squatter, second):
        assert error(gql(srv, PROFILE, token=token)) == "unauthorized"
    assert error(log_in(srv, "bob@gmail.test", ATTACKER)) is not None
    assert gql(srv, PROFILE, token=bob)["data"]["profile"]["email"] == "bob@gmail.test"
    assert len(users(srv)) == 1
    still_answers(srv)

    # Now proven, the account keeps what its owner sets: a later sign-in ends no session of Bob's.
    again = provider_sign_in(srv, provider, "google", {"sub": "b", "email": "bob@gmail.test",
                                                       "email_verified": True})
    assert again.status_code == 307, again.text
    assert gql(srv, PROFILE, token=bob)["data"]["profile"]["email"] == "bob@gmail.test"


def test_a_proven_password_account_keeps_its_password(keyvane, provider, sink):
    port = free_port()
    srv = keyvane(env={**provider.settings(), **sink.server_env(), "KEYVANE_URL": f"http://127.0.0.1:{port}"},
                  port=port)
    assert sign_up(srv, "ada@example.com", PASSWORD)["data"]["signup"]["user"]
    follow_link(sink, "ada@example.com")
    session = token_of(log_in(srv, "ada@example.com", PASSWORD), "login")
    r = provider_sign_in(srv, provider, "github", {"id": 1, "login": "ada", "email": "ADA@example.com"})
    assert r.status_code == 307, r.text
    assert log_in(srv, "ada@example.com", PASSWORD)["data"]["login"]
    assert gql(srv, PROFILE, token=session)["data"]["profile"]["signupMethod"] == "basic_auth,github"


# --- states -------------------------------------------------------------------

def test_a_state_serves_only_the_provider_that_issued_it(start_with_provider, provider):
    srv = start_with_provider()
    location, cookie = begin(srv, "google")
    state = dict(parse_qsl(urlsplit(location).query))["state"]
    code = provider.issue_code("github", {"id": 2, "login": "eve", "email": "eve@example.com"},
                               srv.url + "/oauth_callback/github")
    r = requests.get(srv.url + "/oauth_callback/github", params={"state": state, "code": code},
                     headers={"Cookie": f"keyvane_oauth_state={cookie}"}, allow_redirects=False, timeout=10)
    assert (r.status_code, r.json()) == (400, {"error": "invalid oauth state"}), r.text
    assert "keyvane=" not in r.headers.get("Set-Cookie", "")
    assert not provider.received("/login/oauth/access_token"), "the code was never exchanged"
    assert users(srv) == {}
    still_answers(srv)
