"""The administrator's users through the real binary: pages and search, making,
changing, blocking and deleting accounts, and a user deleting their own.

Mail goes to a real SMTP server, provider sign-in to the fake Google; rows are
read from (and, for the many users of the paging test, written straight into)
the server's SQLite file.
"""
import sqlite3
from urllib.parse import parse_qs, urlsplit

import pytest
import requests

from helpers import data_of, error_of, login, set_cookies
from keyvane import ADMIN_SECRET
from private_services import PrivateRedis
from test_oauth import callback_url, get  # the browser of the provider tests

ADMIN = {"x-keyvane-admin-secret": ADMIN_SECRET}
PAGE = ("query ($p: UsersPageInput) { usersPage(params: $p) { users { id email firstName blocked } "
        "pageInfo { endCursor hasNextPage } total } }")
REQUESTS_PAGE = ("query ($p: VerificationRequestsPageInput) { verificationRequestsPage(params: $p) { "
                 "verificationRequests { email } pageInfo { endCursor hasNextPage } total } }")
CREATE = "mutation ($p: AdminCreateUserInput!) { adminCreateUser(params: $p) { id email emailVerifiedAt blocked } }"
UPDATE = "mutation ($p: AdminUpdateUserInput!) { adminUpdateUser(params: $p) { id email firstName lastName } }"
BLOCK = "mutation ($p: UserIdInput!) { blockUser(params: $p) { message } }"
UNBLOCK = "mutation ($p: UserIdInput!) { unblockUser(params: $p) { message } }"
DELETE = "mutation ($p: UserIdInput!) { deleteUser(params: $p) { message } }"
DELETE_ACCOUNT = "mutation ($p: DeleteAccountInput!) { deleteAccount(params: $p) { message } }"
SIGNUP = "mutation ($p: SignUpInput!) { signup(params: $p) { message } }"
VERIFY = "mutation ($p: VerifyEmailInput!) { verifyEmail(params: $p) { message accessToken } }"
RESET = "mutation ($p: ResetPassowrdInput!) { resetPassword(params: $p) { message } }"
TOKEN = "{ token { accessToken } }"
BLOCKED = "user is blocked"


def cookie(token):
    return {"Cookie": f"keyvane={token}"}


def rows(srv, sql, *args):
    with sqlite3.connect(srv.workdir / "keyvane.db", timeout=10) as db:
        return db.execute(sql, args).fetchall()


def create(srv, **params):
    return data_of(srv.gql(CREATE, {"p": params}, headers=ADMIN), "adminCreateUser")


def admin_op(srv, query, field, user_id):
    return data_of(srv.gql(query, {"p": {"id": user_id}}, headers=ADMIN), field)["message"]


def token_of(link):
    return parse_qs(urlsplit(link).query)["token"][0]


@pytest.fixture
def srv(keyvane, sink, provider):
    # Port 0 in KEYVANE_URL: the port the server binds.
    return keyvane(env={**sink.server_env(), **provider.settings(), "KEYVANE_URL": "http://127.0.0.1:0",
                        "FORGOT_PASSWORD_URI": "/reset-password"})


def test_a_blocked_user_is_refused_by_every_sign_in_path(srv, sink, provider):
    bob = create(srv, email="bob@example.com", password="bob-password-1", verified=True)
    token = login(srv, "bob@example.com", "bob-password-1").json()["data"]["login"]["accessToken"]
    # Two sign-ups waiting for their links, and a Google account.
    for email in ("ann@example.com", "cy@example.com"):
        assert "errors" not in srv.gql(SIGNUP, {"p": {"email": email, "password": "pw-12345678",
                                                       "confirmPassword": "pw-12345678"}}).json()
    sink.wait(2)
    provider.next_profile("google", {"sub": "1", "email": "dee@example.com", "email_verified": True})
    assert get(callback_url(srv, "google")).status_code == 307
    ids = {u["email"]: u["id"] for u in data_of(srv.gql(PAGE, headers=ADMIN), "usersPage")["users"]}
    for email in ("bob@example.com", "ann@example.com", "cy@example.com", "dee@example.com"):
        assert admin_op(srv, BLOCK, "blockUser", ids[email]) == "User blocked"
    assert rows(srv, "SELECT COUNT(*) FROM keyvane_users WHERE blocked = 1") == [(4,)]

    assert error_of(login(srv, "bob@example.com", "bob-password-1"), "login") == BLOCKED
    assert error_of(srv.gql(TOKEN, headers=cookie(token)), "token") == BLOCKED
    assert error_of(srv.gql(VERIFY, {"p": {"token": token_of(sink.link_to("ann@example.com"))}}),
                    "verifyEmail") == BLOCKED
    link = requests.get(sink.link_to("cy@example.com"), allow_redirects=False, timeout=30)
    assert not any(c.startswith("keyvane=") and "Max-Age=0" not in c for c in set_cookies(link)), link.headers
    provider.next_profile("google", {"sub": "1", "email": "dee@example.com", "email_verified": True})
    callback = get(callback_url(srv, "google"))
    assert not any(c.startswith("keyvane=") for c in set_cookies(callback)), callback.headers
    assert callback.status_code >= 400

    # Unblocked, the password works again, and the link refused during the block was kept.
    assert admin_op(srv, UNBLOCK, "unblockUser", bob["id"]) == "User unblocked"
    assert "errors" not in login(srv, "bob@example.com", "bob-password-1").json()
    assert error_of(srv.gql(TOKEN, headers=cookie(token)), "token") == "unauthorized"  # its session ended
    assert admin_op(srv, UNBLOCK, "unblockUser", ids["ann@example.com"]) == "User unblocked"
    verified = srv.gql(VERIFY, {"p": {"token": token_of(sink.link_to("ann@example.com"))}})
    assert data_of(verified, "verifyEmail")["accessToken"]


def test_an_invited_user_sets_a_password_and_the_admin_changes_and_deletes_the_account(srv, sink):
    guest = create(srv, email="Guest@Example.com", invite=True, verified=True)
    assert guest["email"] == "guest@example.com" and guest["blocked"] is False
    sink.wait(1)
    reset = srv.gql(RESET, {"p": {"token": token_of(sink.link_to("guest@example.com")),
                                  "password": "guest-password", "confirmPassword": "guest-password"}})
    assert "errors" not in reset.json(), reset.text
    token = login(srv, "guest@example.com", "guest-password").json()["data"]["login"]["accessToken"]

    changed = data_of(srv.gql(UPDATE, {"p": {"id": guest["id"], "firstName": "Gus", "lastName": "Est"}},
                              headers=ADMIN), "adminUpdateUser")
    assert (changed["firstName"], changed["lastName"]) == ("Gus", "Est")
    taken = create(srv, email="other@example.com", password="other-password")
    assert error_of(srv.gql(UPDATE, {"p": {"id": guest["id"], "email": "OTHER@example.com"}}, headers=ADMIN),
                    "adminUpdateUser") == "user with this email address already exists"

    # A pending request of the address goes with the user.
    srv.gql("mutation { forgotPassword(params: {email: \"guest@example.com\"}) { message } }")
    assert rows(srv, "SELECT COUNT(*) FROM keyvane_verification_requests WHERE email = 'guest@example.com'") == [(1,)]
    assert admin_op(srv, DELETE, "deleteUser", guest["id"]) == "User deleted"
    assert rows(srv, "SELECT COUNT(*) FROM keyvane_users WHERE id = ?", int(guest["id"])) == [(0,)]
    assert rows(srv, "SELECT COUNT(*) FROM keyvane_verification_requests WHERE email = 'guest@example.com'") == [(0,)]
    assert rows(srv, "SELECT COUNT(*) FROM keyvane_email_proofs WHERE user_id = ?", int(guest["id"])) == [(0,)]
    assert error_of(srv.gql(TOKEN, headers=cookie(token)), "token") == "record not found"
    assert error_of(srv.gql(DELETE, {"p": {"id": guest["id"]}}, headers=ADMIN), "deleteUser") == "user not found"
    assert data_of(srv.gql(PAGE, headers=ADMIN), "usersPage")["total"] == 1
    assert taken["email"] == "other@example.com"


def test_a_user_deletes_their_own_account_with_the_password(srv):
    create(srv, email="me@example.com", password="my-password-1", verified=True)
    token = login(srv, "me@example.com", "my-password-1").json()["data"]["login"]["accessToken"]
    assert error_of(srv.gql(DELETE_ACCOUNT, {"p": {}}, headers=cookie(token)), "deleteAccount") == \
        "password is required"
    assert error_of(srv.gql(DELETE_ACCOUNT, {"p": {"password": "wrong"}}, headers=cookie(token)),
                    "deleteAccount") == "invalid password"
    r = srv.gql(DELETE_ACCOUNT, {"p": {"password": "my-password-1"}}, headers=cookie(token))
    assert data_of(r, "deleteAccount")["message"] == "Account deleted"
    assert any(c.startswith("keyvane=;") for c in set_cookies(r)), set_cookies(r)
    assert rows(srv, "SELECT COUNT(*) FROM keyvane_users") == [(0,)]
    assert error_of(login(srv, "me@example.com", "my-password-1"), "login") == "user with this email not found"


def test_pages_walk_every_user_once_and_the_whole_list_names_the_way_out(keyvane):
    srv = keyvane(env={"GRAPHQL_MAX_RESPONSE_BYTES": "20000"})
    create(srv, email="first@example.com")  # makes the tables
    with sqlite3.connect(srv.workdir / "keyvane.db", timeout=10) as db:
        db.executemany("INSERT INTO keyvane_users (first_name, last_name, email, password, signup_method, "
                       "email_verified_at, created_at, updated_at, image) VALUES (?, '', ?, '', 'basic_auth', 0, "
                       "?, ?, '')",
                       [(f"Name{i % 7}", f"user{i:04d}@example.com", 1_700_000_000 + i // 3, 1_700_000_000)
                        for i in range(600)])
        db.executemany("INSERT INTO keyvane_verification_requests (token, identifier, expires_at, created_at, "
                       "updated_at, email, mail_status) VALUES (?, 'basic_auth_signup', 0, 0, 0, ?, 0)",
                       [("t" * 300 + str(i), f"user{i:04d}@example.com") for i in range(100)])
    for query, field in (("{ users { id email } }", "usersPage"), ("{ verificationRequests { token } }",
                                                                     "verificationRequestsPage")):
        body = srv.gql(query, headers=ADMIN).json()
        assert body["data"] is None, body
        assert [e["message"] for e in body["errors"]] == [f"response too large: page with {field}"]

    for order in ("CREATED", "EMAIL"):
        seen, after = [], None
        while True:
            page = data_of(srv.gql(PAGE, {"p": {"limit": 97, "after": after, "orderBy": order}}, headers=ADMIN),
                           "usersPage")
            assert page["total"] == 601
            seen += [u["email"] for u in page["users"]]
            if not page["pageInfo"]["hasNextPage"]:
                break
            after = page["pageInfo"]["endCursor"]
        assert len(seen) == len(set(seen)) == 601, order
        if order == "EMAIL":
            assert seen == sorted(seen)

    found = data_of(srv.gql(PAGE, {"p": {"query": "NAME3", "limit": 1000}}, headers=ADMIN), "usersPage")
    assert found["total"] == len(found["users"]) == len([i for i in range(600) if i % 7 == 3])
    assert data_of(srv.gql(PAGE, {"p": {"query": "user_"}}, headers=ADMIN), "usersPage")["total"] == 0
    assert error_of(srv.gql(PAGE, {"p": {"limit": 1001}}, headers=ADMIN), "usersPage", data_null=True) == \
        "limit must be between 1 and 1000"

    seen, after = 0, None
    while True:
        page = data_of(srv.gql(REQUESTS_PAGE, {"p": {"limit": 30, "after": after}}, headers=ADMIN),
                       "verificationRequestsPage")
        assert page["total"] == 100
        seen += len(page["verificationRequests"])
        if not page["pageInfo"]["hasNextPage"]:
            break
        after = page["pageInfo"]["endCursor"]
    assert seen == 100


def test_deleting_a_user_leaves_none_of_its_sessions_in_redis(keyvane, tmp_path):
    with PrivateRedis(tmp_path / "redis") as redis:
        srv = keyvane(env={"REDIS_URL": redis.url})
        kept = create(srv, email="kept@example.com", password="kept-password", verified=True)
        gone = create(srv, email="gone@example.com", password="gone-password", verified=True)
        for email, password in (("kept@example.com", "kept-password"), ("gone@example.com", "gone-password"),
                                ("gone@example.com", "gone-password")):
            assert "errors" not in login(srv, email, password).json()

        def keys_of(user_id):
            return [k for k in redis.cli("KEYS", "*").split() if f":{user_id}:" in k + ":" or k.endswith(user_id)]

        assert keys_of(gone["id"]) and keys_of(kept["id"])
        assert admin_op(srv, DELETE, "deleteUser", gone["id"]) == "User deleted"
        assert keys_of(gone["id"]) == []
        assert keys_of(kept["id"])
        assert rows(srv, "SELECT email FROM keyvane_users") == [("kept@example.com",)]
