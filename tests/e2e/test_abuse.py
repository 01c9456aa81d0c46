"""Abuse protection through the real binary: password guessing meets a growing wait, rates per client and
per mail recipient, the browser endpoints' rate, and counters shared by two instances through Redis.
Every test uses short settings; none waits for a default."""
import re
import time

import pytest
import requests

from accounts import LOGIN, PASSWORD, error_message, gql, new_address, signup
from private_services import PrivateRedis, SmtpSink, wait_until

REFUSAL = "too many attempts, try again later"
FORGOT = "mutation ($p: ForgotPasswordInput!) { forgotPassword(params: $p) { message } }"

# Short waits: 3 failures in a row cost 2 s, then 4 s; 6 failures of one account lock it for 4 s.
GUESSING = {"LOGIN_MAX_FAILURES": 3, "LOGIN_WAIT_SECONDS": 2, "LOGIN_MAX_WAIT_SECONDS": 4,
            "LOGIN_MAX_FAILURES_PER_ACCOUNT": 6, "RATE_LIMIT_PASSWORD": "1000/1m",
            "DISABLE_EMAIL_VERICATION": "true"}


def attempt(srv, email, password, client):
    """A login from `client`, as reported by the proxy in front of us (the peer 127.0.0.1 is trusted)."""
    return gql(srv.url, LOGIN, {"p": {"email": email, "password": password}},
               headers={"X-Forwarded-For": client})


def refused_for(r):
    """The retryAfter of a limit's refusal (asserting its form)."""
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["data"] is None, body
    [error] = body["errors"]
    assert error["message"] == REFUSAL, body
    assert error["path"] == ["login"] or len(error["path"]) == 1, body
    assert set(error["extensions"]) == {"code", "retryAfter"} and error["extensions"]["code"] == "RATE_LIMITED", body
    return error["extensions"]["retryAfter"]


def test_guessing_meets_a_wait_that_the_right_password_waits_out_too(keyvane):
    srv = keyvane(env=GUESSING)
    jane = new_address("jane")
    assert signup(srv.url, jane)[0]
    for _ in range(3):
        assert error_message(attempt(srv, jane, "guess", "203.0.113.5")) == "invalid password"
    assert refused_for(attempt(srv, jane, PASSWORD, "203.0.113.5")) == 2
    # Another client of the same account is not held up.
    assert error_message(attempt(srv, jane, PASSWORD, "198.51.100.1")) is None
    time.sleep(2)
    assert error_message(attempt(srv, jane, "guess", "203.0.113.5")) == "invalid password"  # the fourth: 4 s
    assert refused_for(attempt(srv, jane, PASSWORD, "203.0.113.5")) == 4
    time.sleep(4)
    ok = attempt(srv, jane, PASSWORD, "203.0.113.5")
    assert error_message(ok) is None and ok.json()["data"]["login"]["accessToken"]

    # Across clients: more than 6 failures of the account (4 so far) make everyone wait the maximum.
    for i in range(3):
        assert error_message(attempt(srv, jane, "guess", f"192.0.2.{i}")) == "invalid password"
    assert refused_for(attempt(srv, jane, PASSWORD, "198.51.100.99")) == 4
    time.sleep(4)
    assert error_message(attempt(srv, jane, PASSWORD, "198.51.100.99")) is None


def test_an_unknown_address_answers_exactly_like_a_known_one(keyvane):
    srv = keyvane(env=GUESSING)
    known, unknown = new_address("known"), new_address("unknown")
    assert signup(srv.url, known)[0]
    for _ in range(3):
        attempt(srv, known, "guess", "203.0.113.5")
        attempt(srv, unknown, "guess", "203.0.113.5")
    a, b = attempt(srv, known, "guess", "203.0.113.5"), attempt(srv, unknown, "guess", "203.0.113.5")
    assert refused_for(a) == 2
    assert (a.status_code, a.headers["Content-Type"], a.text) == (b.status_code, b.headers["Content-Type"], b.text)


def test_forwarded_addresses_count_only_from_trusted_proxies(keyvane):
    srv = keyvane(env={**GUESSING, "TRUSTED_PROXIES": "10.0.0.0/8"})  # not the test's own 127.0.0.1
    jane = new_address("jane")
    assert signup(srv.url, jane)[0]
    for i in range(3):
        attempt(srv, jane, "guess", f"203.0.113.{i}")  # made-up headers: all one client
    assert refused_for(attempt(srv, jane, PASSWORD, "198.51.100.1")) == 2


def test_the_fourth_mail_to_one_address_is_refused_and_not_delivered(keyvane, tmp_path):
    with SmtpSink(tmp_path / "sink") as sink:
        # One mail worker: mails leave in the order they were queued.
        srv = keyvane(env={**sink.env(), "RATE_LIMIT_MAIL": "5/1h", "MAIL_WORKERS": 1})
        jane = new_address("jane")
        assert signup(srv.url, jane, headers={"X-Forwarded-For": "192.0.2.1"})[0]  # the first mail
        for client in ("192.0.2.2", "192.0.2.3"):
            r = gql(srv.url, FORGOT, {"p": {"email": jane}}, headers={"X-Forwarded-For": client})
            assert error_message(r) is None, r.text
        r = gql(srv.url, FORGOT, {"p": {"email": jane.upper()}}, headers={"X-Forwarded-For": "192.0.2.4"})
        assert refused_for(r) == 300
        # Once a later mail is here, a mail for the refused request would be too.
        later = new_address("later")
        assert signup(srv.url, later, headers={"X-Forwarded-For": "192.0.2.5"})[0]
        wait_until(lambda: any(m["rcpt_tos"] == [later] for m in sink.messages()), 15, "the later mail")
        assert [m["rcpt_tos"] == [later] for m in sink.messages()] == [False] * 3 + [True], sink.messages()

        # Per client: 5 mail operations an hour, whatever the recipients.
        for i in range(5):
            r = gql(srv.url, FORGOT, {"p": {"email": new_address("nobody")}}, headers={"X-Forwarded-For": "192.0.2.9"})
            assert error_message(r) == "user with this email not found"
        r = gql(srv.url, FORGOT, {"p": {"email": new_address("nobody")}}, headers={"X-Forwarded-For": "192.0.2.9"})
        assert refused_for(r) == 720


def test_password_operations_per_client(keyvane):
    srv = keyvane(env={"RATE_LIMIT_PASSWORD": "3/1m", "DISABLE_EMAIL_VERICATION": "true"})
    jane = new_address("jane")
    assert signup(srv.url, jane, headers={"X-Forwarded-For": "192.0.2.1"})[0]
    for _ in range(2):
        assert error_message(attempt(srv, jane, PASSWORD, "192.0.2.1")) is None
    assert refused_for(attempt(srv, jane, PASSWORD, "192.0.2.1")) == 20
    assert error_message(attempt(srv, jane, PASSWORD, "192.0.2.2")) is None


def test_browser_endpoints_answer_429_beyond_their_rate(keyvane):
    srv = keyvane(env={"RATE_LIMIT_BROWSER": "3/1m"})
    me = {"X-Forwarded-For": "192.0.2.1"}
    for path in ("/verify_email?token=x", "/oauth_login/google?redirectURL=x", "/oauth_callback/google"):
        assert requests.get(srv.url + path, headers=me, allow_redirects=False, timeout=30).status_code != 429
    r = requests.get(srv.url + "/verify_email?token=x", headers=me, allow_redirects=False, timeout=30)
    assert r.status_code == 429
    assert r.json() == {"error": "too many requests"}
    assert r.headers["Retry-After"] == "20"
    other = requests.get(srv.url + "/verify_email?token=x", headers={"X-Forwarded-For": "192.0.2.2"}, timeout=30)
    assert other.status_code == 400
    # GraphQL and the other pages are not counted here.
    assert gql(srv.url, "{ meta { version } }", headers=me).status_code == 200


def test_rate_limits_off(keyvane):
    srv = keyvane(env={**GUESSING, "RATE_LIMITS": "off", "RATE_LIMIT_BROWSER": "1/1m"})
    jane = new_address("jane")
    assert signup(srv.url, jane)[0]
    for _ in range(6):
        assert error_message(attempt(srv, jane, "guess", "203.0.113.5")) == "invalid password"
    assert error_message(attempt(srv, jane, PASSWORD, "203.0.113.5")) is None
    for _ in range(3):
        assert requests.get(srv.url + "/verify_email?token=x", timeout=30).status_code == 400


def test_two_instances_share_one_count_and_pass_requests_when_redis_dies(keyvane, tmp_path):
    with PrivateRedis(tmp_path / "redis") as redis:
        env = {**GUESSING, "REDIS_URL": redis.url, "LOGIN_WAIT_SECONDS": 60, "LOGIN_MAX_WAIT_SECONDS": 120}
        one, two = keyvane(env=env), keyvane(env=env)
        jane = new_address("jane")
        for srv in (one, two):  # each its own SQLite file: the account exists on both
            assert signup(srv.url, jane)[0]
        for srv in (one, two, one):
            assert error_message(attempt(srv, jane, "guess", "203.0.113.5")) == "invalid password"
        assert refused_for(attempt(two, jane, PASSWORD, "203.0.113.5")) == 60
        assert refused_for(attempt(one, jane, PASSWORD, "203.0.113.5")) == 60
        keys = redis.cli("KEYS", "keyvane_limits:*").split()
        assert keys and all(int(redis.cli("PTTL", k)) > 0 for k in keys), keys

        redis.kill()
        for _ in range(5):  # the counters are gone with Redis: the attempts run (and fail), none is refused
            assert error_message(attempt(one, jane, "guess", "203.0.113.5")) == "invalid password"
        lines = re.findall(r"limits: counter store unavailable, letting requests through.*", one.stderr())
        assert len(lines) == 1, one.stderr()


@pytest.mark.parametrize("name,value,message", [
    ("TRUSTED_PROXIES", "10.0.0.0/8,proxy.local", 'TRUSTED_PROXIES: not an IP address or CIDR range: "proxy.local"'),
    ("RATE_LIMIT_MAIL", "20", "RATE_LIMIT_MAIL: invalid rate \"20\""),
    ("RATE_LIMITS", "no", 'RATE_LIMITS: expected on or off, not "no"'),
])
def test_a_bad_setting_stops_start_up(run_keyvane, name, value, message):
    done = run_keyvane(env={name: value})
    assert done.returncode == 2, done.stderr
    assert message in done.stderr


def test_refusals_are_counted_in_the_metrics(keyvane):
    srv = keyvane(env={**GUESSING, "METRICS_TOKEN": "m"})
    jane = new_address("jane")
    assert signup(srv.url, jane)[0]
    for _ in range(4):
        attempt(srv, jane, "guess", "203.0.113.5")
    page = requests.get(srv.url + "/metrics", headers={"Authorization": "Bearer m"}, timeout=30).text
    assert 'keyvane_rate_limit_refusals_total{rule="login_failures"} 1' in page, page
