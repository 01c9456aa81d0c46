"""The audit trail against the real binary: every kind of event appears in auditEvents after
its action, with the client's address and agent and no secret; filters and pages; the user's own
sign-ins in recentSignIns; LOG_AUDIT copies events to the log; old events go after the retention."""
import json
import sqlite3
import time
from urllib.parse import parse_qs, urlsplit

from accounts import PASSWORD, error_message, field, gql, login, new_address, signup
from keyvane import ADMIN_SECRET
from private_services import wait_until

ADMIN = {"x-keyvane-admin-secret": ADMIN_SECRET}
EVENTS = """query($p: AuditEventsInput) { auditEvents(params: $p) {
  events { id time type userID clientAddress userAgent sessionID outcome detail } pageInfo { endCursor hasNextPage } } }"""
AGENT = {"User-Agent": "audit-test/1"}


def events(url, **params):
    r = gql(url, EVENTS, {"p": params}, headers=ADMIN)
    page = field(r, "auditEvents")
    assert page is not None, r.text
    return page


def token_of(link):
    return parse_qs(urlsplit(link).query)["token"][0]


def test_every_kind_of_event_is_recorded(start_mailing, sink):
    srv = start_mailing({"RATE_LIMITS": "off", "LOG_AUDIT": "true"})
    email = new_address("audit")
    auth, r = signup(srv.url, email, headers=AGENT)
    assert auth is not None, r.text
    sink.wait(1)
    r = gql(srv.url, """mutation($p: VerifyEmailInput!) { verifyEmail(params: $p) { accessToken user { id } } }""",
            {"p": {"token": token_of(sink.link_to(email))}}, headers=AGENT)
    verified = field(r, "verifyEmail")
    user_id = verified["user"]["id"]
    assert login(srv.url, email, "wrong password", headers=AGENT)[0] is None
    assert login(srv.url, new_address("nobody"), headers=AGENT)[0] is None
    token = login(srv.url, email, headers=AGENT)[0]["accessToken"]
    new_password = PASSWORD + " 2"
    r = gql(srv.url, """mutation($p: UpdateProfileInput!) { updateProfile(params: $p) { message } }""",
            {"p": {"oldPassword": PASSWORD, "newPassword": new_password, "confirmNewPassword": new_password}},
            token=token, headers=AGENT)
    assert field(r, "updateProfile"), r.text
    sid = next(s["id"] for s in field(gql(srv.url, "{ sessions { id current } }", token=token), "sessions")
               if s["current"])
    r = gql(srv.url, """mutation($p: RevokeSessionInput!) { revokeSession(params: $p) { message } }""",
            {"p": {"id": sid}}, token=token, headers=AGENT)
    assert field(r, "revokeSession"), r.text
    r = gql(srv.url, "{ token { accessToken } }", token=token, headers=AGENT)
    assert error_message(r) == "unauthorized"
    token = login(srv.url, email, new_password, headers=AGENT)[0]["accessToken"]
    assert field(gql(srv.url, "mutation { logout { message } }", token=token, headers=AGENT), "logout")
    r = gql(srv.url, """mutation($p: ForgotPasswordInput!) { forgotPassword(params: $p) { message } }""",
            {"p": {"email": email}}, headers=AGENT)
    assert field(r, "forgotPassword"), r.text
    sink.wait(2)
    wait_until(lambda: "reset" in sink.link_to(email), 20, "the reset mail")
    r = gql(srv.url, """mutation($p: ResetPassowrdInput!) { resetPassword(params: $p) { message } }""",
            {"p": {"token": token_of(sink.link_to(email)), "password": PASSWORD, "confirmPassword": PASSWORD}},
            headers=AGENT)
    assert field(r, "resetPassword"), r.text
    token = login(srv.url, email, headers=AGENT)[0]["accessToken"]
    r = gql(srv.url, """mutation($p: UpdateProfileInput!) { updateProfile(params: $p) { message } }""",
            {"p": {"email": new_address("moved"), "oldPassword": PASSWORD}}, token=token, headers=AGENT)
    assert field(r, "updateProfile"), r.text
    r = gql(srv.url, """mutation($p: RevokeUserSessionsInput!) { revokeUserSessions(params: $p) { message } }""",
            {"p": {"id": user_id}}, headers={**ADMIN, **AGENT})
    assert field(r, "revokeUserSessions"), r.text
    r = gql(srv.url, "{ users { id } }", headers={"x-keyvane-admin-secret": "wrong", **AGENT})
    assert error_message(r) == "unauthorized"

    mine = events(srv.url, userID=user_id)["events"]
    kinds = [e["type"] for e in reversed(mine)]
    assert kinds == ["user.created", "user.verified", "user.signed_in", "user.sign_in_failed", "user.signed_in",
                     "user.password_changed", "session.revoked", "token.refused", "user.signed_in",
                     "user.signed_out", "user.password_reset", "user.signed_in", "user.email_changed",
                     "session.revoked"], kinds
    for e in mine:
        assert e["userID"] == user_id and e["clientAddress"] == "127.0.0.1", e
        assert e["userAgent"] == "audit-test/1", e
        json.loads(e["detail"])
    by_type = {e["type"]: e for e in reversed(mine)}  # the newest of each type
    assert json.loads(by_type["user.signed_in"]["detail"]) == {"method": "password"}
    assert json.loads(by_type["user.verified"]["detail"]) == {"email": email}
    failed = by_type["user.sign_in_failed"]
    assert failed["outcome"] == "failure"
    assert json.loads(failed["detail"]) == {"method": "password", "email": email, "reason": "invalid password"}
    assert by_type["token.refused"]["sessionID"] == sid
    assert [e["type"] for e in events(srv.url, type="admin.revokeUserSessions")["events"]] == [
        "admin.revokeUserSessions"]
    refused = events(srv.url, type="admin.refused")["events"]
    assert len(refused) == 1 and refused[0]["outcome"] == "failure" and refused[0]["userID"] is None
    unknown = [e for e in events(srv.url, type="user.sign_in_failed")["events"] if e["userID"] is None]
    assert len(unknown) == 1 and json.loads(unknown[0]["detail"])["reason"] == "user with this email not found"

    everything = json.dumps(events(srv.url, limit=1000))
    for secret in (PASSWORD, new_password, token, ADMIN_SECRET, "wrong"):
        assert secret not in everything, secret
    audit_lines = [line for line in srv.stdout().splitlines() + srv.stderr().splitlines() if " audit {" in line]
    assert len(audit_lines) >= len(mine) + 2


def test_pages_filters_and_recent_sign_ins(keyvane):
    srv = keyvane(env={"RATE_LIMITS": "off"})
    email = new_address("pages")
    auth, r = signup(srv.url, email)
    assert auth and auth["accessToken"], r.text
    for _ in range(4):
        assert login(srv.url, email, "not the password")[0] is None
    for _ in range(12):
        token = login(srv.url, email)[0]["accessToken"]
    recent = field(gql(srv.url, "{ recentSignIns { type outcome time } }", token=token), "recentSignIns")
    assert len(recent) == 10 and all(e["type"] == "user.signed_in" for e in recent)
    assert error_message(gql(srv.url, "{ recentSignIns { type } }")) == "unauthorized"

    seen, after = [], None
    while True:
        page = events(srv.url, limit=5, **({"after": after} if after else {}))
        seen += page["events"]
        if not page["pageInfo"]["hasNextPage"]:
            break
        after = page["pageInfo"]["endCursor"]
    ids = [int(e["id"]) for e in seen]
    assert ids == sorted(ids, reverse=True) and len(set(ids)) == len(ids) == 18  # created + 17 sign-ins and failures
    now = int(time.time())
    assert events(srv.url, since=now + 100)["events"] == []
    assert len(events(srv.url, until=now + 100, type="user.sign_in_failed")["events"]) == 4
    for params, message in [({"limit": 0}, "limit must be between 1 and 1000"),
                            ({"after": "nope"}, "invalid cursor"), ({"userID": "x"}, "invalid user id")]:
        assert error_message(gql(srv.url, EVENTS, {"p": params}, headers=ADMIN)) == message
    assert error_message(gql(srv.url, EVENTS)) == "unauthorized"


def test_old_events_go_after_the_retention(keyvane, tmp_path):
    srv = keyvane(env={"RATE_LIMITS": "off", "AUDIT_RETENTION_DAYS": "1"})
    assert signup(srv.url, new_address("old"))[0]
    srv.stop()
    db = sqlite3.connect(srv.env["DATABASE_URL"])
    with db:
        db.execute("UPDATE keyvane_audit_events SET time = time - 2 * 86400 WHERE type = 'user.created'")
    db.close()
    srv.start()
    wait_until(lambda: [e["type"] for e in events(srv.url)["events"]] == ["user.signed_in"], 20, "the purge")


def test_a_lockout_is_recorded_once(keyvane):
    srv = keyvane(env={"LOGIN_MAX_FAILURES": "2"})
    email = new_address("locked")
    assert signup(srv.url, email)[0]
    answers = [error_message(login(srv.url, email, "not the password")[1]) for _ in range(5)]
    assert answers[:2] == ["invalid password"] * 2 and all(a != "invalid password" for a in answers[2:]), answers
    locked = events(srv.url, type="limit.locked_out")["events"]
    assert len(locked) == 1, locked
    detail = json.loads(locked[0]["detail"])
    assert detail["limit"] == "login" and detail["email"] == email and int(detail["retryAfter"]) > 0
    assert len(events(srv.url, type="user.sign_in_failed")["events"]) == 2
