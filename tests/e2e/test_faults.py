"""Faults around the real binary: peers that die, freeze or come back, clients
that dribble, vanish or send garbage. The server must keep serving, answer every
request with a real outcome (an error when the work could not be done, never a
false success), and recover by itself when its peers return.

Peers are private (tests/support/private_services.py): the shared test services
are never stopped.
"""
import json
import random
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from accounts import (LOGIN, META, NO_STORE, PASSWORD, PROFILE, RESEND, TOKEN, USERS, VERIFICATION_REQUESTS,
                      error_message, field, gql, log_lines, login, logout, new_address, profile, set_cookies, signup,
                      token)
from keyvane import ADMIN_SECRET
from private_services import PrivatePostgres, PrivateRedis, SmtpSink, closed_port, wait_until
from rawhttp import ConnectionClosed, RawConnection, graphql_request, request
from traffic import Traffic

UNAVAILABLE = "session store unavailable"
INTERNAL = "internal server error"
ADMIN = {"x-keyvane-admin-secret": ADMIN_SECRET}


def assert_alive(srv):
    assert srv.proc.poll() is None, srv.stderr()
    r = gql(srv.url, META)
    assert r.status_code == 200 and "errors" not in r.json(), r.text
    assert "unhandled fault" not in srv.stderr(), srv.stderr()


def signed_up(srv, tag):
    """A new account (email verification is off without mail settings); returns (email, access token, id)."""
    email = new_address(tag)
    auth, r = signup(srv.url, email)
    assert auth and auth["message"] == "Signed up successfully.", r.text
    return email, auth["accessToken"], auth["user"]["id"]


# --- Redis ---------------------------------------------------------------------

@pytest.mark.parametrize("fault", ["killed", "frozen"])
def test_redis_outage(keyvane, tmp_path, fault):
    """Redis killed (connections break) or frozen (connections stay, nothing answers) while traffic runs,
    then back on the same port: the server answers throughout, operations that need a write fail with
    "session store unavailable", and logins work again without a restart."""
    redis = PrivateRedis(tmp_path / "redis").start()
    try:
        srv = keyvane(env={"REDIS_URL": redis.url, "RATE_LIMITS": "off"})
        email, access, user_id = signed_up(srv, "redis")
        _, other_access, _ = signed_up(srv, "redis-other")
        with Traffic(srv.url, email) as traffic:
            traffic.wait_for("a call before the outage")
            redis.kill() if fault == "killed" else redis.freeze()
            down = time.time()

            auth, r = login(srv.url, email)
            assert auth is None and error_message(r) == UNAVAILABLE and set_cookies(r) == [], r.text
            new_email = new_address("redis-new")
            auth, r = signup(srv.url, new_email)
            assert auth is None and error_message(r) == UNAVAILABLE and set_cookies(r) == [], r.text
            out, r = logout(srv.url, other_access)
            assert out is None and error_message(r) == UNAVAILABLE and set_cookies(r) == [], r.text
            # A read that fails counts as no session.
            for query, name in ((PROFILE, "profile"), (TOKEN, "token")):
                r = gql(srv.url, query, token=access)
                assert field(r, name) is None and error_message(r) == "unauthorized", r.text
            assert_alive(srv)
            traffic.wait_for("a login while Redis is down", lambda c: c.op == "login" and c.start >= down)

            up = time.time()
            if fault == "killed":
                redis.start()  # same port, empty
            else:
                redis.thaw()
            wait_until(lambda: login(srv.url, email)[0], 15, "login after Redis is back")
            traffic.wait_for("a login after Redis is back", lambda c: c.op == "login" and c.start >= up + 0.5)

        # Calls made entirely while Redis was down never reported a login; every login that started
        # after it came back succeeded.
        calls = traffic.calls
        during = [c for c in calls if c.op == "login" and c.start >= down and c.end <= up]
        after = [c for c in calls if c.op == "login" and c.start >= up + 0.5]
        assert during and after, calls
        assert all(c.answer is None and c.error == UNAVAILABLE for c in during), during
        assert all(c.answer and c.answer["message"] == "Logged in successfully" for c in after), after
        assert all(c.status == 200 for c in calls), [c for c in calls if c.status != 200]

        # Sessions work again: a fresh login is honoured, its entry is in Redis.
        auth, _ = login(srv.url, email)
        assert redis.cli("EXISTS", f"keyvane_{user_id}") == "1"
        assert profile(srv.url, auth["accessToken"])[0]["email"] == email
        # The refused sign-up left no account: the address is unknown, and signing up again succeeds.
        auth, r = login(srv.url, new_email)
        assert auth is None and error_message(r) == "user with this email not found", r.text
        auth, r = signup(srv.url, new_email)
        assert auth and auth["message"] == "Signed up successfully.", r.text
        assert login(srv.url, new_email)[0]["message"] == "Logged in successfully"
        assert log_lines(srv.stderr(), "Error saving redis session: .*"), srv.stderr()
        assert_alive(srv)
    finally:
        redis.stop()


def test_a_frozen_redis_holds_up_only_what_needs_it(keyvane, tmp_path):
    """More logins than the blocking pool has threads wait on a frozen Redis; what needs no store
    (pages, static files, the key set, liveness, meta) answers meanwhile."""
    with PrivateRedis(tmp_path / "redis") as redis:
        srv = keyvane(env={"REDIS_URL": redis.url, "RATE_LIMITS": "off", "HTTP_WORKER_THREADS": "8"})
        email, _, _ = signed_up(srv, "frozen-redis")
        redis.freeze()
        try:
            with Traffic(srv.url, email, threads=48, timeout=60) as traffic:
                traffic.wait_for("a login refused while Redis is frozen", lambda c: c.error == UNAVAILABLE)
                answers = []
                for method, path, body in NO_STORE * 3:
                    start = time.time()
                    r = requests.request(method, srv.url + path, json=body, timeout=60)
                    answers.append((path, round(time.time() - start, 3), r.status_code))
                redis.thaw()
        finally:
            redis.thaw()
        assert all(status == 200 and took < 1 for _, took, status in answers), answers
        assert all(c.status == 200 and (c.answer or c.error == UNAVAILABLE) for c in traffic.calls), traffic.calls
        wait_until(lambda: login(srv.url, email)[0], 15, "login after Redis is back")


# --- PostgreSQL ------------------------------------------------------------------

def internal_error(r):
    """The GraphQL error of a request the database failed: the fixed text and code, nothing of the driver."""
    errors = r.json().get("errors") or []
    assert len(errors) == 1 and errors[0]["message"] == INTERNAL, r.text
    assert errors[0].get("extensions") == {"code": "INTERNAL"}, r.text
    return errors[0]


def test_postgres_stopped_and_started(keyvane):
    """PostgreSQL stopped under a running server: every request answers promptly "internal server error"
    (code INTERNAL; a login never says "user with this email not found", nothing names the driver, host or
    port), nothing reports success, the log keeps the driver's text; once PostgreSQL is back, every pooled
    connection is usable again."""
    with PrivatePostgres() as pg:
        # The traffic logs one user in hundreds of times; the sign-up's session must outlive them.
        srv = keyvane(env={"DATABASE_TYPE": "postgres", "DATABASE_URL": pg.url, "RATE_LIMITS": "off",
                           "SESSION_MAX_PER_USER": 100000})
        email, access, _ = signed_up(srv, "pg")

        def attempt(op):
            if op == "signup":
                return signup(srv.url, new_address("pg-down"))
            if op == "login":
                return login(srv.url, email)
            if op == "profile":
                return profile(srv.url, access)
            if op == "token":
                return token(srv.url, access)
            query, name = {"users": (USERS, "users"), "requests": (VERIFICATION_REQUESTS, "verificationRequests")}[op]
            r = gql(srv.url, query, headers=ADMIN)
            return field(r, name), r

        with Traffic(srv.url, email) as traffic:
            traffic.wait_for("a call before the outage")
            pg.stop("fast")
            down = time.time()
            ops = ["signup", "login", "profile", "token", "users", "requests"] * 5
            with ThreadPoolExecutor(12) as pool:
                answers = list(pool.map(attempt, ops))
            for op, (answer, r) in zip(ops, answers):
                assert answer is None, (op, r.text)
                internal_error(r)
                assert str(pg.port) not in r.text and "127.0.0.1" not in r.text, (op, r.text)
            assert set_cookies(answers[0][1]) == []
            # The mailed link's endpoint answers 500, with as little.
            link = requests.get(srv.url + "/verify_email", params={"token": "x"}, allow_redirects=False, timeout=10)
            assert link.status_code == 500 and link.json() == {"message": INTERNAL}, link.text
            assert_alive(srv)
            # The detail is in the log, at error level: the lookup's own line with the driver's text.
            lookups = [line for line in srv.stderr().splitlines() if "Error getting user:" in line]
            assert lookups and all(any(w in line.lower() for w in ("connect", "server", "terminat"))
                                   for line in lookups), lookups[:3]
            traffic.wait_for("a login while PostgreSQL is down", lambda c: c.op == "login" and c.start >= down)
            up = time.time()
            pg.start()
            traffic.wait_for("a login after PostgreSQL is back", lambda c: c.op == "login" and c.start >= up + 0.5,
                             timeout=60)

        during = [c for c in traffic.calls if c.op == "login" and c.start >= down and c.end <= up]
        after = [c for c in traffic.calls if c.op == "login" and c.start >= up + 0.5]
        assert during and after, traffic.calls
        assert all(c.answer is None and c.error == INTERNAL for c in during), during
        assert all(c.answer and c.answer["message"] == "Logged in successfully" for c in after), after
        assert all(c.status == 200 for c in traffic.calls), [c for c in traffic.calls if c.status != 200]

        # More requests than the pool has connections, at once: each broken connection is re-opened.
        with ThreadPoolExecutor(12) as pool:
            profiles = list(pool.map(lambda _: profile(srv.url, access), range(40)))
        assert all(p and p["email"] == email for p, _ in profiles), [r.text for p, r in profiles if not p]
        new_email, _, _ = signed_up(srv, "pg-back")
        assert login(srv.url, new_email)[0]["message"] == "Logged in successfully"
        assert pg.query(f"select count(*) from keyvane_users where email = '{new_email}'") == [["1"]]
        assert_alive(srv)


# --- SMTP -----------------------------------------------------------------------

class Blackhole:
    """A TCP server that accepts connections and never says a word (an SMTP server that hangs)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            while True:
                self.accepted.append(self.sock.accept()[0])
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.accepted:
            c.close()


@pytest.mark.parametrize("peer", ["refused", "silent"])
def test_signup_while_the_mail_server_is_down(keyvane, tmp_path, peer):
    """Sign-up answers without waiting for the mail; the failed mail is one log line; the stored
    verification request lets the mail be sent again once the server is up."""
    sink = SmtpSink(tmp_path / "smtp", port=closed_port())
    hole = Blackhole() if peer == "silent" else None
    smtp_port = hole.port if hole else sink.port
    srv = keyvane(env={**sink.env(), "SMTP_PORT": smtp_port, "SMTP_CONNECT_TIMEOUT_SECONDS": 4,
                       "SMTP_TIMEOUT_SECONDS": 4})
    try:
        email = new_address("smtp")
        before = len(srv.stderr().splitlines())
        auth, r = signup(srv.url, email)
        if hole:  # answered while the mail still waits for the server's greeting
            assert not log_lines(srv.stderr(), "smtp error: .*")
        assert auth["message"] == "Verification email has been sent. Please check your inbox", r.text
        assert auth["accessToken"] is None and set_cookies(r) == []
        errors = wait_until(lambda: log_lines(srv.stderr(), "smtp error: .*"), 20, "the smtp error line")
        time.sleep(0.5)
        # The sign-up's own line, then the one line of the failed mail.
        lines = [line.split(" ", 2)[2] for line in srv.stderr().splitlines()[before:]]
        assert lines == [f"User with email {email} not found", errors[0]], lines
        if hole:
            assert hole.accepted, "the mail was not even attempted"
        assert_alive(srv)

        # The mail server comes up on that port: the mail can be sent again.
        if hole:
            return
        sink.start()
        r = gql(srv.url, RESEND, {"p": {"email": email}})
        assert field(r, "resendVerifyEmail"), r.text
        mail = wait_until(lambda: sink.messages(), 20, "the resent mail")
        assert mail[0]["rcpt_tos"] == [email]
    finally:
        sink.stop()
        if hole:
            hole.close()


# --- slow and vanishing clients ----------------------------------------------------

def test_clients_dribbling_one_byte_a_second_hold_up_nobody(srv_plain):
    """Many clients send their head (or body) one byte a second; meanwhile other clients are served.
    When the slow ones finally finish, they get their answers too."""
    srv = srv_plain
    meta = graphql_request(META)
    head_size = meta.index(b"\r\n\r\n") + 4
    slow = [RawConnection(srv.port) for _ in range(40)]  # more than the server's I/O and worker threads
    # Even ones dribble the head from its first byte; odd ones send the head and dribble the body.
    sent = [0 if i % 2 == 0 else head_size for i in range(len(slow))]
    for c, n in zip(slow, sent):
        c.send(meta[:n])
    served = []
    for _ in range(6):
        for i, c in enumerate(slow):
            c.send(meta[sent[i]:sent[i] + 1])
            sent[i] += 1
        with ThreadPoolExecutor(8) as pool:
            served += list(pool.map(lambda _: gql(srv.url, META, timeout=10).status_code, range(20)))
        time.sleep(1)
    assert served == [200] * len(served)
    for i, c in enumerate(slow):
        assert sent[i] < (head_size if i % 2 == 0 else len(meta))  # still unfinished while the others were served
        c.send(meta[sent[i]:])
        status, _, answer = c.read_response()
        assert status == 200 and "version" in json.loads(answer)["data"]["meta"], answer
        c.close()
    assert_alive(srv)


@pytest.fixture
def srv_plain(keyvane):
    return keyvane(env={"RATE_LIMITS": "off"})


def test_clients_that_disconnect_mid_request(srv_plain):
    """Clients that close or reset at every stage of a request: the server carries on; a client that
    only half-closes after its request still gets the answer."""
    srv = srv_plain
    email, _, _ = signed_up(srv, "gone")
    login_bytes = graphql_request(LOGIN, {"p": {"email": email, "password": PASSWORD}})
    cut_body = request("POST", "/graphql", b'{"query": "{ me', {"Content-Type": "application/json",
                                                                  "Content-Length": "400"})

    def stage(kind):
        c = RawConnection(srv.port)
        if kind == "in the request line":
            c.send(b"POST /gra")
        elif kind == "in the head":
            c.send(login_bytes[:60])
        elif kind == "in the body":
            c.send(cut_body)
        elif kind.startswith("before the answer"):  # bcrypt runs while the client is gone
            c.send(login_bytes)
        elif kind == "after pipelining":
            c.send(login_bytes * 3)
        elif kind == "half-close after the request":
            c.send(login_bytes)
            c.sock.shutdown(socket.SHUT_WR)
            status, _, body = c.read_response()
            c.close()
            return status, json.loads(body)["data"]["login"]["message"]
        c.reset() if kind.endswith("(reset)") else c.close()
        return None

    kinds = ["in the request line", "in the head", "in the body", "before the answer", "before the answer (reset)",
             "after pipelining", "half-close after the request"]
    with ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(stage, kinds * 15))
    for kind, outcome in zip(kinds * 15, outcomes):
        if kind.startswith("half-close"):
            assert outcome == (200, "Logged in successfully")
    assert_alive(srv)
    assert login(srv.url, email)[0]["message"] == "Logged in successfully"


# --- malformed requests -------------------------------------------------------------

JSON_400 = "json body could not be decoded: "
VALID_BODY = json.dumps({"query": "mutation ($p: LoginInput!) { login(params: $p) { message } }",
                         "variables": {"p": {"email": "a@example.com", "password": "pw"}}})
VALID_QUERY = 'mutation { login(params: {email: "a@example.com", password: "pw"}) { message user { id } } }'
BAD_UTF8 = [b"\x80", b"\xc0\xaf", b"\xed\xa0\x80", b"\xe2\x82", b"\xff", b"\xf8\x88\x80\x80\x80", b"\xf4\x90\x80\x80"]


class Case:
    """One malformed request and the answer it must get: `status`, and `message` (a prefix of the first
    error's text) or `code` (its extension code) for GraphQL answers. `closes`: the server hangs up."""

    def __init__(self, kind, data, status, message=None, code=None, closes=False):
        self.kind, self.data, self.status, self.message, self.code, self.closes = \
            kind, data, status, message, code, closes

    def check(self, status, headers, body):
        if status != self.status:
            return f"status {status}"
        if self.status in (400, 422) and not self.closes:
            if self.message != "transport not supported" and headers.get("content-type") != "application/json":
                return f"content type {headers.get('content-type')}"
            answer = json.loads(body)
            error = answer["errors"][0]
            if answer.get("data", "absent") is not None:
                return "data is not null"
            if self.message is not None and not error["message"].startswith(self.message):
                return f"message {error['message']!r}"
            if self.code is not None and error.get("extensions", {}).get("code") != self.code:
                return f"code {error.get('extensions')}"
        return None


def json_post(body, content_type="application/json", headers=None):
    return request("POST", "/graphql", body, {"Content-Type": content_type, **(headers or {})})


def multipart_post(parts, boundary="b0undary", csrf=True, content_type=None, raw=None):
    body = raw if raw is not None else b"".join(
        b"--" + boundary.encode() + b"\r\nContent-Disposition: form-data; name=\"" + name.encode() + b"\"\r\n\r\n" +
        value + b"\r\n" for name, value in parts) + b"--" + boundary.encode() + b"--\r\n"
    headers = {"Content-Type": content_type or f"multipart/form-data; boundary={boundary}"}
    if csrf:
        headers["X-Requested-With"] = "XMLHttpRequest"
    return request("POST", "/graphql", body, headers)


def nested(depth, open_, close, inner=""):
    return open_ * depth + inner + close * depth


def malformed_cases(rng):
    """Makers of malformed requests with their weights (per 100); each maker draws its variation from `rng`."""
    ops = b'{"query": "mutation ($f: String) { login(params: {email: \\"a@x.io\\", password: $f}) { message } }"}'

    def truncated_json():
        return Case("truncated JSON", json_post(VALID_BODY[:rng.randrange(0, len(VALID_BODY))]), 400, JSON_400)

    def trailing_garbage():
        junk = rng.choice(["}", "x", ",", "]", "{}", " 1"])
        return Case("trailing garbage", json_post(VALID_BODY + junk), 400, JSON_400)

    def not_an_object():
        return Case("not an object", json_post(rng.choice(["[]", "1", '"q"', "null", "true", "[{}]"])), 400, JSON_400)

    def wrong_member_type():
        member, value = rng.choice([("query", 1), ("query", []), ("query", {}), ("variables", []),
                                    ("variables", "x"), ("operationName", 5), ("extensions", [1])])
        body = {"query": "{ meta { version } }", member: value}
        return Case("wrong member type", json_post(json.dumps(body)), 400, JSON_400)

    def bad_utf8():
        body = VALID_BODY.encode()
        at = rng.randrange(12, 40)  # inside the query text
        return Case("bad UTF-8", json_post(body[:at] + rng.choice(BAD_UTF8) + body[at:]), 400, JSON_400)

    def lone_surrogate():
        escape = rng.choice(["\\ud800", "\\udfff", "\\ud83d x", "\\ud83d\\u0041"])
        return Case("lone surrogate", json_post('{"query": "{ meta { version } } # ' + escape + '"}'), 400, JSON_400)

    def deep_json():
        open_, close = rng.choice([("[", "]"), ('{"a":', "}")])
        value = nested(rng.randrange(300, 5000), open_, close, "1")
        if rng.random() < 0.5:
            value = '{"query": "{ meta { version } }", "variables": {"v": ' + value + "}}"
        return Case("deep JSON", json_post(value), 400, JSON_400)

    def deep_graphql():
        depth = rng.randrange(257, 4000)
        query = rng.choice([
            "{ meta " + nested(depth, "{ a ", "}") + " }",
            "{ meta(x: " + nested(depth, "[", "]", "1") + ") { version } }",
            "{ meta(x: " + nested(depth, "{a: ", "}", "1") + ") { version } }",
            "query ($v: " + nested(depth, "[", "]", "String") + ") { meta { version } }",
        ])
        return Case("deep GraphQL", json_post(json.dumps({"query": query})), 422, code="GRAPHQL_PARSE_FAILED")

    def graphql_syntax():
        query = rng.choice([VALID_QUERY[:rng.randrange(1, len(VALID_QUERY))], "{ meta \u0001 }",
                            "{ meta { version } } }", '{ meta(x: "unterminated) }', "query query query",
                            "{ meta { version } } \u0000"])
        return Case("GraphQL syntax", json_post(json.dumps({"query": query})), 422, code="GRAPHQL_PARSE_FAILED")

    def graphql_invalid():
        query = rng.choice(["{ nope }", "{ meta { nope } }", "mutation { login(params: 1) { message } }", "{ meta }",
                            "{ profile { id } profile: users { id } }", "query ($v: Nope) { meta { version } }"])
        return Case("GraphQL validation", json_post(json.dumps({"query": query})), 422,
                    code="GRAPHQL_VALIDATION_FAILED")

    def no_transport():
        content_type = rng.choice(["text/plain", "application/x-www-form-urlencoded", "application/jsonx",
                                   "application/graphql", None])
        headers = {"Content-Type": content_type} if content_type else {}
        return Case("no transport", request("POST", "/graphql", VALID_BODY, headers), 400, "transport not supported")

    def websocket():
        upgrade = {"Upgrade": "websocket", "Connection": "Upgrade"}
        return Case("websocket upgrade", json_post(VALID_BODY, headers=upgrade), 400,
                    "websocket connections are not supported")

    def cut_multipart():
        good = multipart_post([("operations", ops), ("map", b"{}")])
        head, body = good.split(b"\r\n\r\n", 1)
        body = body[:len(body) - rng.randrange(5, 40)]
        head = head.replace(b"Content-Length: %d" % len(good.split(b"\r\n\r\n", 1)[1]),
                            b"Content-Length: %d" % len(body))
        return head + b"\r\n\r\n" + body

    multipart_kinds = [
        ("multipart without CSRF header", lambda: multipart_post([("operations", ops), ("map", b"{}")], csrf=False),
         "missing CSRF header: send X-Requested-With or X-CSRF-Token with multipart requests"),
        ("multipart without boundary",
         lambda: multipart_post([("operations", ops)], content_type="multipart/form-data"),
         "failed to parse multipart form: "),
        ("multipart cut short", cut_multipart, "failed to parse multipart form: "),
        ("multipart garbage",
         lambda: multipart_post([], raw=bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200)))),
         "failed to parse multipart form: "),
        ("multipart without operations", lambda: multipart_post([("map", b"{}")]),
         "operations form field is missing"),
        ("multipart bad operations", lambda: multipart_post([("operations", b'{"query": '), ("map", b"{}")]),
         "operations form field could not be decoded: "),
        ("multipart without map", lambda: multipart_post([("operations", ops)]), "map form field is missing"),
        ("multipart bad map", lambda: multipart_post([("operations", ops), ("map", rng.choice([b"[", b"[]", b"1"]))]),
         "map form field could not be decoded"),
        ("multipart map to a missing file",
         lambda: multipart_post([("operations", ops), ("map", b'{"0": ["variables.f"]}')]), "file 0 is missing"),
        ("multipart bad path",
         lambda: multipart_post([("operations", ops), ("0", b"file"),
                                 ("map", b'{"0": ["%s"]}' % rng.choice([b"query", b"variables.", b"x.f"]))]),
         "invalid operations path"),
    ]

    def broken_multipart():
        kind, make, message = rng.choice(multipart_kinds)
        return Case(kind, make(), 400, message)

    def wrong_route():
        method, target = rng.choice([("PATCH", "/graphql"), ("PUT", "/graphql"), ("DELETE", "/graphql"),
                                     ("POST", "/gql")])
        return Case("no route", request(method, target, b"{}", {"Content-Type": "application/json"}), 404)

    # Answers of the HTTP layer, after which the server hangs up.
    def huge_head():
        if rng.random() < 0.5:
            extra = {"X-Big": "a" * rng.randrange(66 * 1024, 200 * 1024)}
        else:
            extra = {f"X-H{i}": "v" * 60 for i in range(rng.randrange(1200, 3000))}
        return Case("huge head", json_post(VALID_BODY, headers=extra), 431, closes=True)

    def body_over_limit():
        if rng.random() < 0.7:
            length = rng.choice([32 * 1024 * 1024 + 1, 64 * 1024 * 1024, 10 ** 12, 2 ** 62])
            return Case("body over the limit", json_post(b"", headers={"Content-Length": str(length)}), 413,
                        closes=True)
        size = rng.choice([32 * 1024 * 1024 + 1, 2 ** 40])
        chunked = {"Content-Type": "application/json", "Transfer-Encoding": "chunked"}
        return Case("chunk over the limit", request("POST", "/graphql", b"%x\r\n{" % size, chunked), 413,
                    closes=True)

    token_chars = b"!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    line_chars = token_chars + b"\x01\x7f\x80\xff ()<>@,;:/[]?={}"
    valid = json_post(VALID_BODY)
    length = b"Content-Length: %d" % len(VALID_BODY)
    chunked = {"Content-Type": "application/json", "Transfer-Encoding": "chunked"}
    http_kinds = [
        ("garbage request line", lambda: bytes(rng.choice(line_chars) for _ in range(rng.randrange(1, 60))) +
         b"\r\n\r\n"),
        ("bad header line", lambda: valid.replace(b"Content-Type:", b"Content Type")),
        ("bad Content-Length",
         lambda: valid.replace(length, b"Content-Length: " + rng.choice([b"abc", b"-1", b"1 2", b"0x10",
                                                                        b"99999999999999999999999"]))),
        ("two Content-Lengths", lambda: valid.replace(length, length + b"\r\nContent-Length: 4")),
        ("bad chunk", lambda: request("POST", "/graphql", rng.choice([b"zz\r\n{}\r\n0\r\n\r\n", b"2\r\n{}XX0\r\n\r\n",
                                                                     b"-1\r\n\r\n", b"2;\x01\r\n{}\r\n0\r\n\r\n"]),
                                      chunked)),
        ("bad version",
         lambda: valid.replace(b"HTTP/1.1", rng.choice([b"HTTP/2.0", b"HTTP/1.x", b"HTTP/11", b"HTTQ/1.1"]), 1)),
        ("control byte in a header", lambda: json_post(VALID_BODY, headers={"X-A": "a\x00b"})),
        ("bad URL escape",
         lambda: request("POST", rng.choice(["/graphql%zz", "/graphql%4", "/%G0", "/app%"]), VALID_BODY,
                         {"Content-Type": "application/json"})),
    ]

    def bad_http():
        kind, make = rng.choice(http_kinds)
        return Case(kind, make(), 400, closes=True)

    return [(truncated_json, 10), (trailing_garbage, 4), (not_an_object, 4), (wrong_member_type, 5), (bad_utf8, 8),
            (lone_surrogate, 3), (deep_json, 6), (deep_graphql, 6), (graphql_syntax, 6), (graphql_invalid, 4),
            (no_transport, 4), (websocket, 2), (broken_multipart, 10), (wrong_route, 3),
            (huge_head, 3), (body_over_limit, 6), (bad_http, 16)]


def test_ten_thousand_malformed_requests(srv_plain):
    """10,000 malformed requests of many kinds, over keep-alive connections where the answer keeps the
    connection: each gets its own 4xx, and the server serves on."""
    srv = srv_plain
    rng = random.Random(20240214)
    kinds = malformed_cases(rng)
    makers = [m for m, weight in kinds for _ in range(weight)]
    cases = [rng.choice(makers)() for _ in range(10_000)]
    valid = graphql_request(META)

    def run(chunk):
        wrong, conn = [], None
        for i, case in enumerate(chunk):
            conn = conn or RawConnection(srv.port, timeout=30)
            try:
                conn.send(case.data)
                status, headers, body = conn.read_response()
            except (ConnectionClosed, ConnectionResetError, BrokenPipeError) as e:
                wrong.append((case.kind, case.data[:120], f"no answer: {e!r}"))
                conn.close()
                conn = None
                continue
            problem = case.check(status, headers, body)
            if problem:
                wrong.append((case.kind, case.data[:120], problem, body[:200]))
            if case.closes:
                if not conn.closed_by_peer():
                    wrong.append((case.kind, case.data[:120], "connection stays open"))
                conn.close()
                conn = None
            elif i % 50 == 49:  # the connection is still good for a valid request
                conn.send(valid)
                if conn.read_response()[0] != 200:
                    wrong.append((case.kind, case.data[:120], "keep-alive connection broken"))
        if conn:
            conn.close()
        return wrong

    with ThreadPoolExecutor(8) as pool:
        wrong = [w for chunk in pool.map(run, [cases[i::8] for i in range(8)]) for w in chunk]
    assert not wrong, f"{len(wrong)} wrong answers, e.g. {wrong[:8]}"
    assert_alive(srv)
