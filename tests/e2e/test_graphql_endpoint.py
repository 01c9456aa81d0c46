"""The GraphQL endpoint through the real binary: transports, statuses, errors, APQ."""
import hashlib
import json

import pytest
import requests

META = "{ meta { version isBasicAuthenticationEnabled } }"


@pytest.fixture
def srv(keyvane):
    return keyvane(env={"KEYVANE_URL": "http://localhost:1"})


def post_raw(srv, body, content_type="application/json", headers=None):
    h = {"Content-Type": content_type}
    h.update(headers or {})
    return requests.post(srv.url + "/graphql", data=body, headers=h, timeout=10)


def test_meta_needs_nothing(srv):
    r = srv.gql(META)
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith("application/json")
    body = r.json()
    assert list(body) == ["data"]
    assert body["data"]["meta"] == {"version": "0.1.0-local", "isBasicAuthenticationEnabled": True}
    assert "Set-Cookie" not in r.headers


@pytest.mark.parametrize("env,flags", [
    ({"GITHUB_CLIENT_ID": "i", "GITHUB_CLIENT_SECRET": "s"},
     {"isGithubLoginEnabled": True, "isGoogleLoginEnabled": False}),
    ({"GOOGLE_CLIENT_SECRET": "s", "GITHUB_CLIENT_ID": "i"},
     {"isGithubLoginEnabled": False, "isGoogleLoginEnabled": False}),
    ({"FACEBOOK_CLIENT_ID": "i", "FACEBOOK_CLIENT_SECRET": "s", "TWITTER_CLIENT_ID": "t"},
     {"isFacebookLoginEnabled": True, "isTwitterLoginEnabled": False}),
    ({"DISABLE_EMAIL_VERICATION": None, "DISABLE_BASIC_AUTHENTICATION": "true"},
     {"isEmailVerificationEnabled": True, "isBasicAuthenticationEnabled": False}),
    ({}, {"isEmailVerificationEnabled": False}),  # no mail server: verification is off
])
def test_meta_flags(keyvane, env, flags):
    srv = keyvane(env=env)
    fields = " ".join(flags)
    assert srv.gql("{ meta { %s } }" % fields).json() == {"data": {"meta": flags}}


def test_failed_non_null_root_field_discards_the_siblings(srv):
    body = srv.gql("{ meta { version } profile { id } }").json()
    assert list(body) == ["errors", "data"]
    assert body["data"] is None
    assert [e["path"] for e in body["errors"]] == [["profile"]]
    assert body["errors"][0]["message"] == "unauthorized"


def test_failed_token_is_only_null(srv):
    body = srv.gql("{ meta { version } token { accessToken } }").json()
    assert body["data"]["meta"]["version"] == "0.1.0-local"
    assert body["data"]["token"] is None
    assert [e["path"] for e in body["errors"]] == [["token"]]


def test_aliases_are_the_response_keys(srv):
    body = srv.gql("{ a: meta { v: version } __typename }").json()
    assert body == {"data": {"a": {"v": "0.1.0-local"}, "__typename": "Query"}}


def test_mutations_run_on_after_a_failure(srv):
    q = 'mutation { logout { message } login(params: {email: "nobody@x.io", password: "p"}) { message } }'
    body = srv.gql(q).json()
    assert body["data"] is None
    # Both ran: each reported its own error, in order.
    assert [e["path"] for e in body["errors"]] == [["logout"], ["login"]]


@pytest.mark.parametrize("content_type", ["text/plain", "application/x-www-form-urlencoded", ""])
def test_unknown_transport(srv, content_type):
    r = post_raw(srv, json.dumps({"query": META}), content_type=content_type)
    assert r.status_code == 400
    assert r.json()["errors"][0]["message"] == "transport not supported"
    assert "Content-Type" not in r.headers


@pytest.mark.parametrize("body", ['{"query":', "[1,2]", '{"query": 5}', '{"variables": "x"}', "\xff\xfe"])
def test_undecodable_json_body(srv, body):
    r = post_raw(srv, body.encode("latin-1"))
    assert r.status_code == 400
    assert r.json()["errors"][0]["message"].startswith("json body could not be decoded: ")
    assert r.headers["Content-Type"].startswith("application/json")


def test_deep_json_is_refused(srv):
    body = '{"query": "{ meta { version } }", "variables": {"a": ' + "[" * 5000 + "]" * 5000 + "}}"
    r = post_raw(srv, body)
    assert r.status_code == 400
    assert r.json()["errors"][0]["message"].startswith("json body could not be decoded: ")


def test_charset_parameter_is_json(srv):
    r = post_raw(srv, json.dumps({"query": META}), content_type="application/json; charset=utf-8")
    assert r.status_code == 200 and "data" in r.json()


@pytest.mark.parametrize("query,status,code", [
    ("{ meta { version ", 422, "GRAPHQL_PARSE_FAILED"),
    ("{ nosuchfield }", 422, "GRAPHQL_VALIDATION_FAILED"),
    ("{ meta }", 422, "GRAPHQL_VALIDATION_FAILED"),
    ("{" * 300 + "}" * 300, 422, "GRAPHQL_PARSE_FAILED"),
])
def test_parse_and_validation_errors(srv, query, status, code):
    r = srv.gql(query)
    assert r.status_code == status
    body = r.json()
    assert list(body) == ["errors", "data"] and body["data"] is None
    assert body["errors"][0]["extensions"]["code"] == code
    assert body["errors"][0]["locations"][0]["line"] >= 1


def test_operation_selection(srv):
    doc = "query A { meta { version } } query B { __typename }"
    assert srv.gql(doc, operation_name="B").json() == {"data": {"__typename": "Query"}}
    for name in [None, "C"]:
        r = srv.gql(doc, operation_name=name)
        assert r.status_code == 200
        assert r.json()["errors"][0]["message"] == "operation %s not found" % (name or "")
        assert r.json()["data"] is None


def test_variable_coercion_errors_are_validation_errors(srv):
    q = "mutation ($p: LoginInput!) { login(params: $p) { message } }"
    r = srv.gql(q, variables={"p": {"email": "a@b.c"}})
    assert r.status_code == 422
    assert r.json()["errors"][0]["extensions"]["code"] == "GRAPHQL_VALIDATION_FAILED"
    r = srv.gql(q, variables={"p": {"email": "a@b.c", "password": "x", "extra": 1}})
    assert r.status_code == 422


def test_persisted_queries(srv):
    query = "{ meta { version } }"
    digest = hashlib.sha256(query.encode()).hexdigest()
    ext = {"persistedQuery": {"version": 1, "sha256Hash": digest}}

    def send(body):
        return requests.post(srv.url + "/graphql", json=body, timeout=10)

    r = send({"extensions": ext})
    assert r.status_code == 200
    assert r.json() == {"errors": [{"message": "PersistedQueryNotFound",
                                    "extensions": {"code": "PERSISTED_QUERY_NOT_FOUND"}}], "data": None}
    assert send({"query": query, "extensions": ext}).json() == {"data": {"meta": {"version": "0.1.0-local"}}}
    assert send({"extensions": ext}).json() == {"data": {"meta": {"version": "0.1.0-local"}}}
    # A null persistedQuery is no persisted query: the query text runs as sent.
    assert send({"query": query, "extensions": {"persistedQuery": None}}).json() == \
        {"data": {"meta": {"version": "0.1.0-local"}}}

    wrong = {"persistedQuery": {"version": 1, "sha256Hash": "0" * 64}}
    assert send({"query": query, "extensions": wrong}).json()["errors"][0]["message"] == \
        "provided APQ hash does not match query"
    assert send({"query": query, "extensions": {"persistedQuery": {"version": 2, "sha256Hash": digest}}}) \
        .json()["errors"][0]["message"] == "unsupported APQ version"
    for bad in [{"persistedQuery": "x"}, {"persistedQuery": {"version": "1", "sha256Hash": digest}}]:
        r = send({"query": query, "extensions": bad})
        assert r.status_code == 200 and r.json()["errors"][0]["message"] == "invalid APQ extension data"


def test_first_request_fills_keyvane_url(keyvane, tmp_path):
    from mail_sink import MailSink
    sink = MailSink(tmp_path)
    try:
        # Outside production only: there an empty KEYVANE_URL stops start-up.
        srv = keyvane(env={"KEYVANE_URL": None, "ENV": "development", **sink.server_env()})
        signup = ('mutation { signup(params: {email: "%s", password: "a password", confirmPassword: "a password"}) '
                  '{ message } }')
        # The first request, over plain HTTP, fills KEYVANE_URL with https:// and its Host header;
        # a later request through another host changes nothing.
        requests.post(srv.url + "/graphql", json={"query": signup % "first@example.com"},
                      headers={"Host": "auth.example.org:8443"}, timeout=10)
        requests.post(srv.url + "/graphql", json={"query": signup % "second@example.com"},
                      headers={"Host": "other.example.net"}, timeout=10)
        sink.wait(2)
        for address in ["first@example.com", "second@example.com"]:
            assert sink.link_to(address).startswith("https://auth.example.org:8443/verify_email?token=")
    finally:
        sink.stop()


def multipart_body(parts, boundary="b0undary"):
    out = b""
    for name, filename, content in parts:
        disp = 'form-data; name="%s"' % name + ('; filename="%s"' % filename if filename else "")
        out += b"--" + boundary.encode() + b"\r\nContent-Disposition: " + disp.encode() + b"\r\n\r\n" + content + b"\r\n"
    return out + b"--" + boundary.encode() + b"--\r\n", "multipart/form-data; boundary=" + boundary


def test_multipart_transport(srv):
    ops = json.dumps({"query": "mutation ($e: String!) { resendVerifyEmail(params: {email: $e}) { message } }",
                      "variables": {"e": None}}).encode()
    body, ctype = multipart_body([("operations", None, ops), ("map", None, b'{"0": ["variables.e"]}'),
                                  ("0", "e.txt", b"not an address")])
    r = post_raw(srv, body, content_type=ctype, headers={"X-Requested-With": "test"})
    assert r.status_code == 200
    # The file's content reached the variable and so the resolver.
    assert r.json()["errors"][0]["message"] == "invalid email"

    r = post_raw(srv, body, content_type=ctype)
    assert r.status_code == 400
    assert r.json()["errors"][0]["message"] == \
        "missing CSRF header: send X-Requested-With or X-CSRF-Token with multipart requests"

    for broken in [b"garbage", body[:-10]]:
        r = post_raw(srv, broken, content_type=ctype, headers={"X-CSRF-Token": "1"})
        assert r.status_code == 400


def test_body_over_the_limit_is_refused(srv):
    r = post_raw(srv, b"x" * (32 * 1024 * 1024 + 1))
    assert r.status_code == 413


def test_explorer_page(srv):
    r = requests.get(srv.url + "/", timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html"
    assert "<title>GraphQL</title>" in r.text
    assert "'/graphql'" in r.text
    # Every file loaded from the CDN is pinned by an integrity hash (the style sheet's is set by the script
    # that adds it).
    assert r.text.count("https://cdn.jsdelivr.net/") == 4
    assert r.text.count('integrity="sha384-') == 3 and r.text.count("css.integrity = 'sha384-") == 1
