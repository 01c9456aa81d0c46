"""One request, unbounded work: the attacks on the GraphQL endpoint, against the real binary.

Each of these documents, a few hundred bytes to a few megabytes, once cost the server
minutes of CPU, gigabytes of memory or a thousand password checks. Each case sends it
and checks the answer, then that the server is still there and answers a small query
(within the client's time-out; the costs themselves are measured by
bench/graphql/limits_bench.py, not asserted here).
"""
import hashlib
import json

import pytest
import requests

from accounts import PASSWORD, META, error_message, gql, new_address, signup

TOO_COMPLEX = "query is too complex: more than 2000 field selections"
TOO_MANY_TOKENS = "Syntax Error: Document contains more than 15000 tokens. Parsing aborted."
ONE_PASSWORD_OPERATION = "only one password operation is allowed per request"


def doubling_introspection(levels):
    """Each fragment level selects the one below three times: the answer triples per level."""
    q = "{ __schema { types { ...T%d } } }" % levels
    q += " fragment T0 on __Type { name kind }"
    for i in range(1, levels + 1):
        q += (" fragment T%d on __Type { name a: fields { type { ...T%d } } b: ofType { ...T%d } c: ofType { ...T%d } }"
              % (i, i - 1, i - 1, i - 1))
    return q


def fragments(n):
    q = "{ " + " ".join("...F%d" % i for i in range(n)) + " }"
    return q + "".join(" fragment F%d on Query { meta { version } }" % i for i in range(n))


def login_aliases(n):
    return "mutation ($p: LoginInput!) { " + " ".join("l%d: login(params: $p) { message }" % i for i in range(n)) + " }"


# name, query, expected status, expected first error message (None: a plain answer)
CASES = [
    ("1.5 KB of doubling introspection fragments", doubling_introspection(14), 422, TOO_COMPLEX),
    ("5000 fragments selecting meta { version }", fragments(5000), 422, TOO_MANY_TOKENS),
    ("the same under the token limit", fragments(1200), 422, TOO_COMPLEX),
    ("meta { version } with 131000 repeats", "{ meta { " + "version " * 131000 + "} }", 422, TOO_MANY_TOKENS),
    ("1000 aliases of login", login_aliases(1000), 422, ONE_PASSWORD_OPERATION),
]


@pytest.fixture
def server(keyvane):
    srv = keyvane(env={"DISABLE_EMAIL_VERICATION": "true"})
    user = new_address("victim")
    assert signup(srv.url, user)[0] is not None
    srv.user = user
    return srv


def assert_still_answers(srv):
    r = gql(srv.url, META, timeout=20)
    assert r.status_code == 200, r.text
    assert r.json()["data"]["meta"]["version"]
    assert srv.proc.poll() is None


@pytest.mark.parametrize("name,query,status,message", CASES, ids=[c[0] for c in CASES])
def test_a_costly_document_is_refused_and_the_server_keeps_answering(server, name, query, status, message):
    r = gql(server.url, query, {"p": {"email": server.user, "password": "wrong password"}}, timeout=60)
    assert r.status_code == status, r.text[:300]
    body = r.json()
    assert body["data"] is None
    assert len(body["errors"]) == 1, r.text[:300]
    assert body["errors"][0]["message"] == message
    assert_still_answers(server)


def test_aliased_logins_check_no_password(server):
    # Two aliases with the right password: refused before either runs, so
    # neither answers a token (and a single login still works).
    r = gql(server.url, login_aliases(2), {"p": {"email": server.user, "password": PASSWORD}})
    assert r.status_code == 422
    assert r.json() == {"errors": [{"message": ONE_PASSWORD_OPERATION, "locations": [{"line": 1, "column": 64}],
                                    "extensions": {"code": "GRAPHQL_VALIDATION_FAILED"}}], "data": None}
    one = gql(server.url, login_aliases(1), {"p": {"email": server.user, "password": PASSWORD}})
    assert one.json()["data"]["l0"]["message"]
    mixed = ("mutation ($p: LoginInput!, $s: SignUpInput!) { login(params: $p) { message } "
             "...S } fragment S on Mutation { signup(params: $s) { message } }")
    r = gql(server.url, mixed, {"p": {"email": server.user, "password": PASSWORD},
                                "s": {"email": new_address(), "password": PASSWORD, "confirmPassword": PASSWORD}})
    assert error_message(r) == ONE_PASSWORD_OPERATION


def test_twenty_large_queries_leave_the_caches_bounded(keyvane):
    # Each is valid (a comment makes it large) and different; none is kept. Bodies this large are refused
    # at the default GRAPHQL_MAX_BODY_BYTES: the caches stay bounded for a server that allows them too.
    server = keyvane(env={"GRAPHQL_MAX_BODY_BYTES": 16 << 20})
    size = int(7.6 * 1024 * 1024)
    for i in range(20):
        query = "# " + "x" * (size - 40) + "\nquery Q%d { meta { version } }" % i
        r = requests.post(server.url + "/graphql", data=json.dumps({"query": query}),
                          headers={"Content-Type": "application/json"}, timeout=60)
        assert r.status_code == 200, r.text[:300]
        assert r.json()["data"]["meta"]["version"]
    assert_still_answers(server)


def test_an_answer_past_the_size_limit_is_one_error(keyvane):
    srv = keyvane(env={"GRAPHQL_MAX_RESPONSE_BYTES": "50000"})
    # Under the selection limit (1091 selections); its answer is about 100 kB.
    r = gql(srv.url, doubling_introspection(5))
    assert r.status_code == 200
    assert r.json() == {"errors": [{"message": "response too large"}], "data": None}
    small = gql(srv.url, doubling_introspection(3))
    assert small.status_code == 200 and "errors" not in small.json()
    assert_still_answers(srv)


def test_the_limits_are_settings(keyvane):
    srv = keyvane(env={"GRAPHQL_MAX_TOKENS": "9", "GRAPHQL_MAX_SELECTIONS": "2"})
    assert error_message(gql(srv.url, "{ meta { version a: version isGithubLoginEnabled } }")) == \
        "Syntax Error: Document contains more than 9 tokens. Parsing aborted."
    assert error_message(gql(srv.url, "{ meta { version a: version } }")) == \
        "query is too complex: more than 2 field selections"
    assert gql(srv.url, "{ meta { version } }").json()["data"]["meta"]["version"]


def test_a_persisted_query_is_kept_only_when_it_validates(keyvane):
    srv = keyvane()

    def send(query, digest):
        body = {"extensions": {"persistedQuery": {"version": 1, "sha256Hash": digest}}}
        if query is not None:
            body["query"] = query
        return requests.post(srv.url + "/graphql", json=body, timeout=30)

    bad = "{ meta { nothing } }"
    bad_hash = hashlib.sha256(bad.encode()).hexdigest()
    assert send(bad, bad_hash).status_code == 422
    assert error_message(send(None, bad_hash)) == "PersistedQueryNotFound"
    good = "{ meta { version } }"
    good_hash = hashlib.sha256(good.encode()).hexdigest()
    assert send(good, good_hash).json()["data"]["meta"]["version"]
    assert send(None, good_hash).json()["data"]["meta"]["version"]
    # A query above 64 KiB runs, and is not kept.
    large = "#" + "x" * 70000 + "\n" + good
    large_hash = hashlib.sha256(large.encode()).hexdigest()
    assert send(large, large_hash).json()["data"]["meta"]["version"]
    assert error_message(send(None, large_hash)) == "PersistedQueryNotFound"
