"""Webhooks against the real binary: every event reaches a receiver (a small HTTP server of the
test) signed the Standard Webhooks way, checked by the standardwebhooks package from npm; each
event arrives once across a restart of Keyvane; failed deliveries are tried again and logged; bad
registrations are refused."""
import json
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

from accounts import PASSWORD, error_message, field, gql, login, new_address, signup
from keyvane import ADMIN_SECRET, REPO, KeyvaneServer
from private_services import wait_until

VERIFY = REPO / "tests" / "support" / "webhook_verify.mjs"
ADMIN = {"x-keyvane-admin-secret": ADMIN_SECRET}
ALL_EVENTS = ["user.created", "user.verified", "user.signed_in", "user.password_changed", "user.email_changed",
              "user.blocked", "user.deleted", "session.revoked"]
CREATE = """mutation($p: CreateWebhookInput!) { createWebhook(params: $p) { id url events secret createdAt } }"""
DELIVERIES = """query($p: WebhookDeliveriesInput!) { webhookDeliveries(params: $p) {
  deliveries { id eventID type attempt statusCode error delivered durationMs } pageInfo { endCursor hasNextPage } } }"""


class Receiver:
    """An HTTP server on loopback that keeps what it is sent. `fail_first` answers 500 to that many
    requests first; `delay` holds each answer that long."""

    def __init__(self, fail_first=0, delay=0.0):
        self.got = []
        self.lock = threading.Lock()
        self.fail_left = fail_first
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                time.sleep(delay)
                with outer.lock:
                    failing = outer.fail_left > 0
                    outer.fail_left -= 1 if failing else 0
                    if not failing:
                        outer.got.append({"headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
                self.send_response(500 if failing else 204)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/hook"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def deliveries(self):
        with self.lock:
            return list(self.got)

    def types(self):
        return [json.loads(d["body"])["type"] for d in self.deliveries()]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receiver():
    made = []

    def make(**kw):
        r = Receiver(**kw)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


def server(tmp_path, name="srv", **env):
    """A server not started yet: `with server(...) as srv:` starts and stops it."""
    settings = {"ENV": "development", "RATE_LIMITS": "off", "WEBHOOK_ENCRYPTION_KEY": "webhook test key",
                "WEBHOOK_ALLOW_PRIVATE": "true"}
    settings.update(env)
    return KeyvaneServer(tmp_path / name, env=settings)


def register(srv, url, events=ALL_EVENTS):
    r = gql(srv.url, CREATE, {"p": {"url": url, "events": events}}, headers=ADMIN)
    hook = field(r, "createWebhook")
    assert hook, r.text
    return hook


def verified(secret, deliveries):
    """The payloads, each checked by the standardwebhooks package."""
    lines = "".join(json.dumps(d) + "\n" for d in deliveries)
    out = subprocess.run(["node", str(VERIFY), secret], input=lines, capture_output=True, text=True, timeout=60,
                         cwd=REPO)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def test_account_events_reach_the_receiver_signed(tmp_path, receiver):
    rx = receiver()
    with server(tmp_path) as srv:
        hook = register(srv, rx.url)
        assert hook["secret"].startswith("whsec_") and hook["events"] == ALL_EVENTS
        listed = field(gql(srv.url, "{ webhooks { id url events secret } }", headers=ADMIN), "webhooks")
        assert listed == [{"id": hook["id"], "url": rx.url, "events": ALL_EVENTS, "secret": None}]

        email = new_address("hooks")
        auth, r = signup(srv.url, email)
        assert auth and auth["accessToken"], r.text
        auth, r = login(srv.url, email)
        token = auth["accessToken"]
        new_password = PASSWORD + " 2"
        r = gql(srv.url, """mutation($p: UpdateProfileInput!) { updateProfile(params: $p) { message } }""",
                {"p": {"oldPassword": PASSWORD, "newPassword": new_password, "confirmNewPassword": new_password}},
                token=token)
        assert field(r, "updateProfile"), r.text
        sessions = field(gql(srv.url, "{ sessions { id current } }", token=token), "sessions")
        other = next(s["id"] for s in sessions if not s["current"]) if len(sessions) > 1 else sessions[0]["id"]
        r = gql(srv.url, """mutation($p: RevokeSessionInput!) { revokeSession(params: $p) { message } }""",
                {"p": {"id": other}}, token=token)
        assert field(r, "revokeSession"), r.text
        user_id = auth["user"]["id"]
        r = gql(srv.url, """mutation($p: RevokeUserSessionsInput!) { revokeUserSessions(params: $p) { message } }""",
                {"p": {"id": user_id}}, headers=ADMIN)
        assert field(r, "revokeUserSessions"), r.text

        for mutation in ("blockUser", "deleteUser"):
            r = gql(srv.url, f"mutation {{ {mutation}(params: {{id: \"{user_id}\"}}) {{ message }} }}", headers=ADMIN)
            assert field(r, mutation), r.text

        expected = ["user.created", "user.signed_in", "user.signed_in", "user.password_changed", "session.revoked",
                    "session.revoked", "user.blocked", "user.deleted"]
        wait_until(lambda: len(rx.deliveries()) >= len(expected), 20, "the deliveries")
        payloads = verified(hook["secret"], rx.deliveries())
        assert sorted(p["type"] for p in payloads) == sorted(expected)
        for p in payloads:
            assert p["data"]["user"]["id"] == user_id
            assert p["timestamp"].endswith("Z")
        for kind in ("user.created", "user.blocked", "user.deleted"):
            assert next(p for p in payloads if p["type"] == kind)["data"]["user"]["email"] == email, kind
        revoked = [p for p in payloads if p["type"] == "session.revoked"]
        assert {p["data"].get("session", {}).get("id") for p in revoked} == {other, None}
        bodies = "".join(d["body"] for d in rx.deliveries())
        assert "$2" not in bodies and token not in bodies, "no hash and no token in a payload"
        assert len({d["headers"]["webhook-id"] for d in rx.deliveries()}) == len(expected)

        # A receiver that signs with another secret does not verify.
        wrong = register(srv, rx.url, ["user.deleted"])["secret"]
        out = subprocess.run(["node", str(VERIFY), wrong], input=json.dumps(rx.deliveries()[0]) + "\n",
                             capture_output=True, text=True, timeout=60, cwd=REPO)
        assert out.returncode == 1

        page = field(gql(srv.url, DELIVERIES, {"p": {"webhookID": hook["id"], "limit": 4}}, headers=ADMIN),
                     "webhookDeliveries")
        assert len(page["deliveries"]) == 4 and page["pageInfo"]["hasNextPage"]
        assert all(d["delivered"] and d["statusCode"] == 204 and d["error"] is None for d in page["deliveries"])
        rest = field(gql(srv.url, DELIVERIES, {"p": {"webhookID": hook["id"], "after": page["pageInfo"]["endCursor"]}},
                         headers=ADMIN), "webhookDeliveries")
        assert len(rest["deliveries"]) == 4 and not rest["pageInfo"]["hasNextPage"]
        ids = [d["id"] for d in page["deliveries"] + rest["deliveries"]]
        assert len(set(ids)) == 8


def test_each_event_arrives_once_across_a_restart(tmp_path, receiver):
    rx = receiver(delay=0.05)
    srv = server(tmp_path)
    emails = [new_address("restart") for _ in range(40)]
    with srv:
        hook = register(srv, rx.url, ["user.created"])
        for email in emails[:20]:
            assert signup(srv.url, email)[0], email
    # The stop lets deliveries under way finish; the rest wait in the outbox.
    before = len(rx.deliveries())
    with srv:
        for email in emails[20:]:
            assert signup(srv.url, email)[0], email
        wait_until(lambda: len(rx.deliveries()) >= 40, 60, "every event")
        time.sleep(1)  # nothing more arrives
    payloads = verified(hook["secret"], rx.deliveries())
    assert sorted(p["data"]["user"]["email"] for p in payloads) == sorted(emails)
    assert len({d["headers"]["webhook-id"] for d in rx.deliveries()}) == 40
    assert before < 40, "the restart came while events were still queued"


def test_a_failed_delivery_is_tried_again_and_logged(tmp_path, receiver):
    rx = receiver(fail_first=1)
    with server(tmp_path) as srv:
        hook = register(srv, rx.url, ["user.created"])
        assert signup(srv.url, new_address("retry"))[0]
        wait_until(lambda: len(rx.deliveries()) == 1, 30, "the second attempt")
        page = field(gql(srv.url, DELIVERIES, {"p": {"webhookID": hook["id"]}}, headers=ADMIN), "webhookDeliveries")
        attempts = page["deliveries"]
        assert [(d["attempt"], d["delivered"], d["statusCode"]) for d in attempts] == [(2, True, 204), (1, False, 500)]
        assert attempts[1]["error"] == "the receiver answered 500"
        assert attempts[0]["eventID"] == attempts[1]["eventID"] == rx.deliveries()[0]["headers"]["webhook-id"]


def test_registrations_that_are_refused(tmp_path):
    with server(tmp_path, WEBHOOK_ALLOW_PRIVATE=None) as srv:
        cases = [
            ({"url": "http://127.0.0.1:9/hook", "events": ["user.created"]}, "loopback or private"),
            ({"url": "http://[::1]/hook", "events": ["user.created"]}, "loopback or private"),
            ({"url": "http://10.1.2.3/hook", "events": ["user.created"]}, "loopback or private"),
            ({"url": "ftp://example.com/hook", "events": ["user.created"]}, "url must be http or https"),
            ({"url": "https://93.184.215.14/hook", "events": []}, "events must name at least one event type"),
            ({"url": "https://93.184.215.14/hook", "events": ["user.exploded"]}, "unknown event type: user.exploded"),
            ({"url": "https://93.184.215.14/" + "a" * 2100, "events": ["user.created"]}, "url is longer than 2048"),
        ]
        for params, message in cases:
            r = gql(srv.url, CREATE, {"p": params}, headers=ADMIN)
            assert message in (error_message(r) or ""), (params, r.text)
        r = gql(srv.url, CREATE, {"p": {"url": "https://93.184.215.14/hook", "events": ["user.created"]}})
        assert error_message(r) == "unauthorized", r.text
        for query, variables in [(CREATE, {"p": {"url": "https://93.184.215.14/h", "events": ["user.created"]}}),
                                 ("{ webhooks { id } }", None),
                                 (DELIVERIES, {"p": {"webhookID": "1"}})]:
            assert error_message(gql(srv.url, query, variables)) == "unauthorized"
        r = gql(srv.url, DELIVERIES, {"p": {"webhookID": "1", "limit": 0}}, headers=ADMIN)
        assert error_message(r) == "limit must be between 1 and 1000"
        r = gql(srv.url, DELIVERIES, {"p": {"webhookID": "1", "after": "@@"}}, headers=ADMIN)
        assert error_message(r) == "invalid cursor"
        r = gql(srv.url, """mutation { deleteWebhook(params: {id: "77"}) { message } }""", headers=ADMIN)
        assert error_message(r) == "webhook not found"
        hook = field(gql(srv.url, CREATE, {"p": {"url": "https://93.184.215.14/hook", "events": ["user.created"]}},
                         headers=ADMIN), "createWebhook")
        r = gql(srv.url, """mutation($p: UpdateWebhookInput!) { updateWebhook(params: $p) { url events } }""",
                {"p": {"id": hook["id"], "events": ["user.deleted", "user.deleted"]}}, headers=ADMIN)
        assert field(r, "updateWebhook") == {"url": "https://93.184.215.14/hook", "events": ["user.deleted"]}

    # Without the key, nothing can be registered, and a database with receivers does not start.
    srv = KeyvaneServer(tmp_path / "srv", env={"ENV": "development", "RATE_LIMITS": "off"}, prepare=False)
    with pytest.raises(RuntimeError, match="WEBHOOK_ENCRYPTION_KEY is not set"):
        srv.start()
    with server(tmp_path, "fresh", WEBHOOK_ENCRYPTION_KEY=None) as fresh:
        r = gql(fresh.url, CREATE, {"p": {"url": "https://93.184.215.14/hook", "events": ["user.created"]}},
                headers=ADMIN)
        assert error_message(r) == "webhooks need WEBHOOK_ENCRYPTION_KEY to be set", r.text
