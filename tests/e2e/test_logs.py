"""What the logs say about routine refusals: a wrong password, a lookup that
finds nothing and a refused token are info-level lines with a short reason
(no SQL); the debugging lines appear only with LOG_LEVEL=debug; the request
line's errors name the errors of that request."""
import json

import requests

LOGIN = "mutation ($p: LoginInput!) { login(params: $p) { message } }"
SIGNUP = "mutation ($p: SignUpInput!) { signup(params: $p) { message } }"


def routine_refusals(srv):
    srv.gql(SIGNUP, {"p": {"email": "log@example.com", "password": "correct horse", "confirmPassword": "correct horse"}})
    srv.gql(LOGIN, {"p": {"email": "log@example.com", "password": "wrong horse"}})
    srv.gql(LOGIN, {"p": {"email": "nobody@example.com", "password": "wrong horse"}})
    srv.gql("{ profile { id } }", headers={"Authorization": "Bearer not.a.token"})
    srv.gql("{ profile { id } }")


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def test_routine_refusals_are_information_without_sql(keyvane):
    srv = keyvane(env={"LOG_FORMAT": "json", "RATE_LIMITS": "off"})
    routine_refusals(srv)
    srv.stop()
    lines = json_lines(srv.stderr()) + json_lines(srv.stdout())
    by_msg = {line["msg"]: line for line in lines}
    assert by_msg["Error loading .env file"]["level"] == "info"
    assert by_msg["Compare password error: password does not match the hash"]["level"] == "info"
    assert by_msg["User with email log@example.com not found"]["level"] == "info"
    assert not [line for line in lines if "SELECT" in line["msg"] or line["level"] == "error"], lines
    # The debugging lines are left out by default.
    assert not [line for line in lines if line["msg"].startswith(("=> host", "cookie not found"))]
    # The request lines carry the errors of their request.
    requests_logged = [line for line in lines if line["msg"] == "request" and line["path"] == "/graphql"]
    assert [line["errors"] for line in requests_logged] == [
        [], ["login: invalid password"], ["login: user with this email not found"],
        ["profile: token is malformed: header is not a JSON object"], ["profile: unauthorized"]]


def test_debug_lines_only_with_log_level_debug(keyvane):
    srv = keyvane(env={"LOG_LEVEL": "debug", "RATE_LIMITS": "off"})
    routine_refusals(srv)
    srv.stop()
    assert "=> host 127.0.0.1" in srv.stderr()
    assert "cookie not found checking headers" in srv.stderr()
    quiet = keyvane(env={"LOG_LEVEL": "warning"})
    requests.post(quiet.url + "/graphql", json={"query": "{ meta { version } }"}, timeout=10)
    quiet.stop()
    assert "Error loading .env file" not in quiet.stderr()


def test_disable_email_verification_is_read_in_either_spelling(keyvane):
    mail = {"SMTP_HOST": "127.0.0.1", "SMTP_PORT": "2525", "SENDER_EMAIL": "k@example.com", "SENDER_PASSWORD": "p"}
    for name in ("DISABLE_EMAIL_VERICATION", "DISABLE_EMAIL_VERIFICATION"):
        srv = keyvane(env={**mail, name: "true"})
        r = srv.gql("{ meta { isEmailVerificationEnabled } }")
        assert r.json()["data"]["meta"]["isEmailVerificationEnabled"] is False, name
    srv = keyvane(env=mail)
    assert srv.gql("{ meta { isEmailVerificationEnabled } }").json()["data"]["meta"]["isEmailVerificationEnabled"]
