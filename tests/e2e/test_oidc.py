"""The OpenID provider end to end: discovery, clients registered through the API and the
clients file, the code flow with PKCE, refresh rotation, userinfo, introspection,
revocation and logout, checked with PyJWT against the published keys, and one table of
requests the provider must refuse with the error its RFC names."""
import base64
import hashlib
import json
import secrets
import time
from urllib.parse import parse_qs, urlencode, urlparse

import jwt
import pytest
import requests

from accounts import PASSWORD, gql, login, new_address, signup
from helpers import next_second
from keyvane import ADMIN_SECRET, KeyvaneServer

ADMIN = {"x-keyvane-admin-secret": ADMIN_SECRET}
CREATE = ("mutation ($p: CreateOAuthClientInput!) { createOAuthClient(params: $p) { clientID clientSecret name "
          "redirectURIs postLogoutRedirectURIs public scopes grantTypes requireConsent fromFile } }")
REDIRECT = "https://app.example.com/callback"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def pkce():
    verifier = b64url(secrets.token_bytes(32))
    return verifier, b64url(hashlib.sha256(verifier.encode()).digest())


def create_client(srv, **params):
    p = {"name": "App", "redirectURIs": [REDIRECT]}
    p.update(params)
    r = gql(srv.url, CREATE, {"p": p}, headers=ADMIN)
    assert r.status_code == 200 and "errors" not in r.json(), r.text
    return r.json()["data"]["createOAuthClient"]


class User:
    def __init__(self, srv):
        self.email = new_address("oidc")
        auth, r = signup(srv.url, self.email)
        assert auth and auth["accessToken"], r.text
        self.token = auth["accessToken"]
        self.id = auth["user"]["id"]


def authorize(srv, user, client, redirect_uri=REDIRECT, challenge=None, **extra):
    params = {"response_type": "code", "client_id": client["clientID"], "redirect_uri": redirect_uri,
              "scope": "openid email profile offline_access", "state": "st-1", "nonce": "n-1"}
    if challenge:
        params.update(code_challenge=challenge, code_challenge_method="S256")
    params.update(extra)
    params = {k: v for k, v in params.items() if v is not None}
    headers = {"Authorization": f"Bearer {user.token}"} if user else {}
    return requests.get(srv.url + "/oauth2/authorize", params=params, headers=headers, allow_redirects=False,
                        timeout=10)


def redirected(r):
    assert r.status_code == 302, (r.status_code, r.text)
    url = urlparse(r.headers["Location"])
    return f"{url.scheme}://{url.netloc}{url.path}", {k: v[0] for k, v in parse_qs(url.query).items()}


def code_of(srv, user, client, **kw):
    where, q = redirected(authorize(srv, user, client, **kw))
    assert where == kw.get("redirect_uri", REDIRECT) and "code" in q, q
    assert q["state"] == "st-1" and q["iss"] == srv.url
    return q["code"]


def token(srv, client, basic=True, **form):
    auth = None
    if client.get("clientSecret") and basic:
        auth = (client["clientID"], client["clientSecret"])
    elif client.get("clientSecret"):
        form.update(client_id=client["clientID"], client_secret=client["clientSecret"])
    else:
        form["client_id"] = client["clientID"]
    return requests.post(srv.url + "/oauth2/token", data=form, auth=auth, timeout=10)


def exchange(srv, client, code, verifier=None, **kw):
    form = {"grant_type": "authorization_code", "code": code, "redirect_uri": REDIRECT}
    if verifier:
        form["code_verifier"] = verifier
    form.update(kw)
    return token(srv, client, **form)


def verify_id_token(srv, id_token, client):
    keys = jwt.PyJWKClient(srv.url + "/oauth2/jwks", cache_keys=False)
    key = keys.get_signing_key_from_jwt(id_token)
    return jwt.decode(id_token, key.key, algorithms=["RS256", "ES256", "EdDSA"], audience=client["clientID"],
                      issuer=srv.url)


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    server = KeyvaneServer(tmp_path_factory.mktemp("oidc") / "srv",
                           env={"ENV": "development", "DISABLE_EMAIL_VERIFICATION": "true", "RATE_LIMITS": "off"})
    server.start()
    yield server
    server.stop()


def test_discovery_names_every_endpoint(srv):
    for path in ("/.well-known/openid-configuration", "/.well-known/oauth-authorization-server"):
        r = requests.get(srv.url + path, headers={"Origin": "https://elsewhere.example"}, timeout=10)
        assert r.status_code == 200 and r.headers["Access-Control-Allow-Origin"] == "*"
        doc = r.json()
        assert doc["issuer"] == srv.url
        for name, suffix in [("authorization_endpoint", "authorize"), ("token_endpoint", "token"),
                             ("userinfo_endpoint", "userinfo"), ("introspection_endpoint", "introspect"),
                             ("revocation_endpoint", "revoke"), ("end_session_endpoint", "logout"),
                             ("jwks_uri", "jwks")]:
            assert doc[name] == f"{srv.url}/oauth2/{suffix}"
        assert doc["response_types_supported"] == ["code"]
        assert doc["code_challenge_methods_supported"] == ["S256"]
        assert doc["id_token_signing_alg_values_supported"] == ["RS256"]  # JWT_TYPE is HS256
        assert doc["authorization_response_iss_parameter_supported"] is True
        assert set(doc["scopes_supported"]) == {"openid", "email", "profile", "offline_access"}
        assert set(doc["token_endpoint_auth_methods_supported"]) == {"client_secret_basic", "client_secret_post",
                                                                     "none"}
    keys = requests.get(doc["jwks_uri"], timeout=10).json()["keys"]
    assert [k["alg"] for k in keys] == ["RS256"] and "d" not in keys[0]


def test_clients_through_the_admin_api(srv):
    made = create_client(srv, postLogoutRedirectURIs=["https://app.example.com/bye"], requireConsent=True)
    assert len(made["clientSecret"]) >= 43 and made["public"] is False and made["fromFile"] is False
    assert made["scopes"] == ["openid", "email", "profile", "offline_access"]
    assert made["grantTypes"] == ["authorization_code", "refresh_token"]
    listed = gql(srv.url, "{ oauthClients { clientID clientSecret redirectURIs requireConsent } }", headers=ADMIN)
    mine = [c for c in listed.json()["data"]["oauthClients"] if c["clientID"] == made["clientID"]]
    assert mine == [{"clientID": made["clientID"], "clientSecret": None, "redirectURIs": [REDIRECT],
                     "requireConsent": True}]
    upd = gql(srv.url, "mutation ($p: UpdateOAuthClientInput!) { updateOAuthClient(params: $p) { name "
              "redirectURIs requireConsent clientSecret } }",
              {"p": {"clientID": made["clientID"], "name": "Renamed", "requireConsent": False}}, headers=ADMIN)
    assert upd.json()["data"]["updateOAuthClient"] == {"name": "Renamed", "redirectURIs": [REDIRECT],
                                                       "requireConsent": False, "clientSecret": None}
    refused = [
        (CREATE, {"p": {"name": "x", "redirectURIs": ["/relative"]}}, "absolute URI"),
        (CREATE, {"p": {"name": "x", "redirectURIs": [REDIRECT + "#frag"]}}, "absolute URI"),
        (CREATE, {"p": {"name": "x", "redirectURIs": [REDIRECT], "scopes": ["admin"]}}, "unsupported scope"),
        (CREATE, {"p": {"name": "x", "redirectURIs": [REDIRECT], "public": True,
                        "grantTypes": ["client_credentials"]}}, "public client"),
    ]
    for query, variables, text in refused:
        r = gql(srv.url, query, variables, headers=ADMIN)
        assert text in r.json()["errors"][0]["message"], (variables, r.text)
    assert gql(srv.url, CREATE, {"p": {"name": "x", "redirectURIs": [REDIRECT]}}).json()["errors"][0][
        "message"] == "unauthorized"
    gone = gql(srv.url, "mutation ($p: DeleteOAuthClientInput!) { deleteOAuthClient(params: $p) { message } }",
               {"p": {"clientID": made["clientID"]}}, headers=ADMIN)
    assert gone.json()["data"]["deleteOAuthClient"]["message"] == "OAuth client deleted"
    assert authorize(srv, None, made).status_code == 400


def test_code_flow_refresh_userinfo_introspection_revocation_logout(srv):
    client = create_client(srv, postLogoutRedirectURIs=["https://app.example.com/bye"])
    user = User(srv)
    verifier, challenge = pkce()
    code = code_of(srv, user, client, challenge=challenge)
    r = exchange(srv, client, code, verifier)
    assert r.status_code == 200, r.text
    assert r.headers["Cache-Control"] == "no-store"
    tokens = r.json()
    assert tokens["token_type"] == "Bearer" and tokens["expires_in"] == 3600
    claims = verify_id_token(srv, tokens["id_token"], client)
    assert claims["sub"] == user.id and claims["nonce"] == "n-1" and claims["email"] == user.email
    assert claims["amr"] == ["pwd"] and claims["sid"] and claims["auth_time"] <= claims["iat"]
    digest = hashlib.sha256(tokens["access_token"].encode()).digest()
    assert claims["at_hash"] == b64url(digest[:16])
    header = jwt.get_unverified_header(tokens["access_token"])
    assert header["typ"] == "at+jwt" and header["alg"] == "RS256"
    access = jwt.decode(tokens["access_token"], options={"verify_signature": False})
    assert access["client_id"] == client["clientID"] and access["scope"] == "email offline_access openid profile"

    info = requests.get(srv.url + "/oauth2/userinfo", headers={"Authorization": f"Bearer {tokens['access_token']}"},
                        timeout=10)
    assert info.status_code == 200 and info.json()["sub"] == user.id and info.json()["email"] == user.email
    # Keyvane's own session token is no access token of the provider.
    assert requests.get(srv.url + "/oauth2/userinfo", headers={"Authorization": f"Bearer {user.token}"},
                        timeout=10).status_code == 401

    def introspect(t):
        return requests.post(srv.url + "/oauth2/introspect", data={"token": t},
                             auth=(client["clientID"], client["clientSecret"]), timeout=10).json()

    assert introspect(tokens["access_token"])["active"] is True
    assert introspect(tokens["refresh_token"])["active"] is True

    r = token(srv, client, grant_type="refresh_token", refresh_token=tokens["refresh_token"])
    assert r.status_code == 200, r.text
    rotated = r.json()
    assert rotated["refresh_token"] != tokens["refresh_token"]
    assert verify_id_token(srv, rotated["id_token"], client)["sid"] == claims["sid"]
    assert introspect(tokens["refresh_token"])["active"] is False
    # A narrower scope for one answer; the grant keeps its own.
    narrow = token(srv, client, grant_type="refresh_token", refresh_token=rotated["refresh_token"], scope="openid")
    assert narrow.status_code == 200 and narrow.json()["scope"] == "openid", narrow.text
    assert "email" not in verify_id_token(srv, narrow.json()["id_token"], client)
    assert introspect(narrow.json()["refresh_token"])["scope"] == "email offline_access openid profile"
    assert token(srv, client, grant_type="refresh_token", refresh_token=narrow.json()["refresh_token"],
                 scope="openid phone").json()["error"] == "invalid_scope"
    rotated = narrow.json()
    assert introspect(rotated["refresh_token"])["active"] is True  # the refused scope did not use it up
    # The provider's access token is no Keyvane session token.
    assert gql(srv.url, "{ profile { id } }", token=rotated["access_token"]).json()["errors"]

    revoke = requests.post(srv.url + "/oauth2/revoke", data={"token": rotated["access_token"]},
                           auth=(client["clientID"], client["clientSecret"]), timeout=10)
    assert revoke.status_code == 200
    assert introspect(rotated["access_token"]) == {"active": False}
    requests.post(srv.url + "/oauth2/revoke", data={"token": rotated["refresh_token"]},
                  auth=(client["clientID"], client["clientSecret"]), timeout=10)
    assert token(srv, client, grant_type="refresh_token",
                 refresh_token=rotated["refresh_token"]).json()["error"] == "invalid_grant"

    # Logout ends the Keyvane session; the grant ends with it.
    code = code_of(srv, user, client, challenge=challenge)
    fresh = exchange(srv, client, code, verifier).json()
    out = requests.get(srv.url + "/oauth2/logout", params={"id_token_hint": fresh["id_token"], "state": "bye-1",
                                                           "post_logout_redirect_uri": "https://app.example.com/bye"},
                       headers={"Authorization": f"Bearer {user.token}"}, allow_redirects=False, timeout=10)
    assert redirected(out) == ("https://app.example.com/bye", {"state": "bye-1"})
    assert introspect(fresh["refresh_token"]) == {"active": False}
    assert token(srv, client, grant_type="refresh_token",
                 refresh_token=fresh["refresh_token"]).json()["error"] == "invalid_grant"
    assert requests.get(srv.url + "/oauth2/userinfo", headers={"Authorization": f"Bearer {fresh['access_token']}"},
                        timeout=10).status_code == 401


def test_without_a_session_the_browser_goes_to_the_hosted_page(srv):
    client = create_client(srv)
    where, q = redirected(authorize(srv, None, client, login_hint="a@example.com"))
    assert where == srv.url + "/app"
    state = json.loads(base64.b64decode(q["state"]))
    back = urlparse(state["redirectURL"])
    assert state["keyvaneURL"] == srv.url and back.path == "/oauth2/authorize"
    back_query = {k: v[0] for k, v in parse_qs(back.query).items()}
    assert back_query["client_id"] == client["clientID"] and back_query["login_hint"] == "a@example.com"
    assert requests.get(srv.url + "/app", params={"state": q["state"]}, timeout=10).status_code == 200


def test_prompt_login_and_max_age_need_a_session_started_since(srv):
    client = create_client(srv)
    old = User(srv)
    next_second()

    def back_from_the_page(r):
        where, q = redirected(r)
        assert where == srv.url + "/app", (where, q)
        back = json.loads(base64.b64decode(q["state"]))["redirectURL"]
        return {k: v[0] for k, v in parse_qs(urlparse(back).query).items()}

    for asked in ({"prompt": "login"}, {"max_age": "0"}):
        back = back_from_the_page(authorize(srv, old, client, **asked))
        # The old session does not do, also with the ticket of the way back.
        back = back_from_the_page(authorize(srv, old, client, **back))
        fresh = login(srv.url, old.email, PASSWORD)[0]["accessToken"]
        user = type("Fresh", (), {"token": fresh})
        where, q = redirected(authorize(srv, user, client, **back))
        assert where == REDIRECT and "code" in q, q
        claims = verify_id_token(srv, exchange(srv, client, q["code"]).json()["id_token"], client)
        assert claims["auth_time"] >= jwt.decode(fresh, options={"verify_signature": False})["iat"]
        # A ticket serves once.
        back_from_the_page(authorize(srv, old, client, **back))


def test_logout_without_an_id_token_of_the_user_is_confirmed(srv):
    client = create_client(srv, postLogoutRedirectURIs=["https://app.example.com/bye"])
    user, other = User(srv), User(srv)
    others_id_token = exchange(srv, client, code_of(srv, other, client)).json()["id_token"]
    bearer = {"Authorization": f"Bearer {user.token}"}
    for params in ({"client_id": client["clientID"]}, {"id_token_hint": others_id_token}):
        page = requests.get(srv.url + "/oauth2/logout", timeout=10, headers=bearer, allow_redirects=False,
                            params=dict(params, post_logout_redirect_uri="https://app.example.com/bye", state="s"))
        assert page.status_code == 200 and "Sign out of Keyvane?" in page.text
        assert "errors" not in gql(srv.url, "{ profile { id } }", token=user.token).json()
    ticket = page.text.split('name="ticket" value="')[1].split('"')[0]
    done = requests.post(srv.url + "/oauth2/logout", data={"ticket": ticket}, headers=bearer, allow_redirects=False,
                         timeout=10)
    assert redirected(done) == ("https://app.example.com/bye", {"state": "s"})
    assert gql(srv.url, "{ profile { id } }", token=user.token).json()["errors"][0]["message"] == "unauthorized"
    # The other user's session is untouched.
    assert "errors" not in gql(srv.url, "{ profile { id } }", token=other.token).json()


def test_consent_is_asked_once_per_scope_set(srv):
    client = create_client(srv, requireConsent=True)
    user = User(srv)
    _, q = redirected(authorize(srv, user, client, prompt="none"))
    assert q["error"] == "consent_required" and q["state"] == "st-1"
    page = authorize(srv, user, client)
    assert page.status_code == 200 and "App" in page.text and "See your email address" in page.text
    ticket = page.text.split('name="ticket" value="')[1].split('"')[0]
    consent = lambda decision, t=ticket: requests.post(  # noqa: E731
        srv.url + "/oauth2/consent", data={"ticket": t, "decision": decision},
        headers={"Authorization": f"Bearer {user.token}"}, allow_redirects=False, timeout=10)
    _, q = redirected(consent("allow"))
    assert "code" in q
    assert consent("allow").status_code == 400  # a ticket is used once
    _, q = redirected(authorize(srv, user, client, prompt="none"))
    assert "code" in q
    _, q = redirected(authorize(srv, user, client, prompt="none", scope="openid"))
    assert q["error"] == "consent_required"
    page = authorize(srv, user, client, scope="openid")
    ticket = page.text.split('name="ticket" value="')[1].split('"')[0]
    _, q = redirected(consent("deny", ticket))
    assert q["error"] == "access_denied"
    # max_age is checked before the page, not again after it.
    next_second()
    where, q = redirected(authorize(srv, user, client, scope="openid profile", max_age="0"))
    assert where == srv.url + "/app"
    back = parse_qs(urlparse(json.loads(base64.b64decode(q["state"]))["redirectURL"]).query)
    user.token = login(srv.url, user.email, PASSWORD)[0]["accessToken"]
    page = authorize(srv, user, client, **{k: v[0] for k, v in back.items()})
    ticket = page.text.split('name="ticket" value="')[1].split('"')[0]
    next_second()
    where, q = redirected(consent("allow", ticket))
    assert where == REDIRECT and "code" in q, q


def test_client_credentials(srv):
    client = create_client(srv, grantTypes=["client_credentials"], redirectURIs=[], scopes=["email"])
    r = token(srv, client, basic=False, grant_type="client_credentials", scope="email")
    assert r.status_code == 200, r.text
    body = r.json()
    assert "refresh_token" not in body and "id_token" not in body
    access = jwt.decode(body["access_token"], options={"verify_signature": False})
    assert access["sub"] == client["clientID"] and access["scope"] == "email"
    assert token(srv, client, grant_type="client_credentials", scope="openid").json()["error"] == "invalid_scope"


def forge_hs256(token_text, secret):
    header = b64url(json.dumps({"alg": "HS256", "typ": "at+jwt"}).encode())
    payload = token_text.split(".")[1]
    import hmac
    sig = hmac.new(secret, f"{header}.{payload}".encode(), hashlib.sha256).digest()
    return f"{header}.{payload}.{b64url(sig)}"


def test_refused_requests(srv):
    """Each row: what is sent, and the answer the RFC names."""
    conf = create_client(srv, redirectURIs=[REDIRECT, "https://app.example.com/other"])
    other = create_client(srv)
    public = create_client(srv, public=True)
    user = User(srv)
    verifier, challenge = pkce()

    def page_400(r):
        assert r.status_code == 400 and r.headers["Content-Type"].startswith("text/html"), r.status_code
        assert "Location" not in r.headers

    def redirect_error(error):
        def check(r):
            where, q = redirected(r)
            assert where == REDIRECT and q["error"] == error and q["state"] == "st-1" and q["iss"] == srv.url, q
        return check

    def token_error(error, status=400):
        def check(r):
            assert r.status_code == status and r.json()["error"] == error, r.text
            assert r.headers["Cache-Control"] == "no-store"
        return check

    def replayed():
        code = code_of(srv, user, conf)
        first = exchange(srv, conf, code)
        assert first.status_code == 200
        again = exchange(srv, conf, code)
        # The tokens of the first use are revoked too.
        assert token(srv, conf, grant_type="refresh_token",
                     refresh_token=first.json()["refresh_token"]).json()["error"] == "invalid_grant"
        return again

    def rotated_replayed():
        tokens = exchange(srv, conf, code_of(srv, user, conf)).json()
        new = token(srv, conf, grant_type="refresh_token", refresh_token=tokens["refresh_token"]).json()
        again = token(srv, conf, grant_type="refresh_token", refresh_token=tokens["refresh_token"])
        # The whole family ends, and the Keyvane session with it.
        assert token(srv, conf, grant_type="refresh_token",
                     refresh_token=new["refresh_token"]).json()["error"] == "invalid_grant"
        assert gql(srv.url, "{ profile { id } }", token=user.token).json()["errors"][0]["message"] == "unauthorized"
        user.__init__(srv)
        return again

    def forged():
        tokens = exchange(srv, conf, code_of(srv, user, conf)).json()
        jwk = requests.get(srv.url + "/oauth2/jwks", timeout=10).json()["keys"][0]
        public_pem = jwt.algorithms.RSAAlgorithm.from_jwk(json.dumps(jwk)).public_bytes(
            encoding=__import__("cryptography.hazmat.primitives.serialization", fromlist=["x"]).Encoding.PEM,
            format=__import__("cryptography.hazmat.primitives.serialization", fromlist=["x"]).PublicFormat
            .SubjectPublicKeyInfo)
        return requests.get(srv.url + "/oauth2/userinfo",
                            headers={"Authorization": f"Bearer {forge_hs256(tokens['access_token'], public_pem)}"},
                            timeout=10)

    def expired():
        code = code_of(srv, user, conf)
        time.sleep(61)
        return exchange(srv, conf, code)

    cases = {
        "unregistered redirect URI": (lambda: authorize(srv, user, conf, redirect_uri="https://evil.example/cb"),
                                      page_400),
        "redirect URI one character off": (lambda: authorize(srv, user, conf, redirect_uri=REDIRECT[:-1] + "K"),
                                           page_400),
        "redirect URI with a trailing slash": (lambda: authorize(srv, user, conf, redirect_uri=REDIRECT + "/"),
                                               page_400),
        "redirect URI in other case": (lambda: authorize(srv, user, conf, redirect_uri=REDIRECT.upper()), page_400),
        "unknown client": (lambda: authorize(srv, user, {"clientID": "nobody"}), page_400),
        "response_type token": (lambda: authorize(srv, user, conf, response_type="token"),
                                redirect_error("unsupported_response_type")),
        "scope the client may not ask": (lambda: authorize(srv, user, conf, scope="openid admin"),
                                         redirect_error("invalid_scope")),
        "plain PKCE method": (lambda: authorize(srv, user, public, code_challenge=verifier,
                                                code_challenge_method="plain"), redirect_error("invalid_request")),
        "public client without PKCE": (lambda: authorize(srv, user, public), redirect_error("invalid_request")),
        "prompt=none without a session": (lambda: authorize(srv, None, conf, prompt="none"),
                                          redirect_error("login_required")),
        "missing PKCE verifier": (lambda: exchange(srv, public, code_of(srv, user, public, challenge=challenge)),
                                  token_error("invalid_grant")),
        "wrong PKCE verifier": (lambda: exchange(srv, public, code_of(srv, user, public, challenge=challenge),
                                                 pkce()[0]), token_error("invalid_grant")),
        "redirect URI differing from the code's": (
            lambda: exchange(srv, conf, code_of(srv, user, conf), redirect_uri="https://app.example.com/other"),
            token_error("invalid_grant")),
        "code of another client": (lambda: exchange(srv, other, code_of(srv, user, conf)),
                                   token_error("invalid_grant")),
        "replayed code": (replayed, token_error("invalid_grant")),
        "wrong client secret": (lambda: exchange(srv, dict(conf, clientSecret="x" * 43), code_of(srv, user, conf)),
                                token_error("invalid_client", 401)),
        "public client sending a secret": (lambda: token(srv, dict(public, clientSecret="x"), basic=False,
                                                         grant_type="refresh_token", refresh_token="r"),
                                           token_error("invalid_client", 401)),
        "unsupported grant": (lambda: token(srv, conf, grant_type="password", username="a", password="b"),
                              token_error("unsupported_grant_type")),
        "client_credentials not allowed": (lambda: token(srv, conf, grant_type="client_credentials"),
                                           token_error("unauthorized_client")),
        "rotated refresh token replayed": (rotated_replayed, token_error("invalid_grant")),
        "HS256 token keyed with the public key": (forged, lambda r: (r.status_code == 401 and r.json()["error"] ==
                                                                     "invalid_token") or pytest.fail(r.text)),
        "introspection by a public client": (
            lambda: requests.post(srv.url + "/oauth2/introspect", data={"token": "t", "client_id": public["clientID"]},
                                  timeout=10), token_error("invalid_client", 401)),
        "expired code": (expired, token_error("invalid_grant")),
    }
    failures = []
    for name, (send, check) in cases.items():
        try:
            check(send())
        except AssertionError as e:
            failures.append(f"{name}: {e}")
    assert not failures, "\n".join(failures)


def test_no_500_for_bad_input(srv):
    client = create_client(srv)
    bodies = ["", "grant_type", "grant_type=%ZZ&code=%", "code=" + "x" * 5000, "grant_type=authorization_code&code=" +
              "\x00" * 10, "grant_type=refresh_token&refresh_token=" + "é" * 80, "a=1&a=2"]
    for path in ("/oauth2/token", "/oauth2/introspect", "/oauth2/revoke", "/oauth2/userinfo"):
        for body in bodies:
            for auth in (None, (client["clientID"], client["clientSecret"]), ("\x00", ":")):
                r = requests.post(srv.url + path, data=body.encode(), auth=auth, timeout=10,
                                  headers={"Content-Type": "application/x-www-form-urlencoded"})
                assert r.status_code < 500, (path, body, r.status_code, r.text)
                assert "error" in r.json() or path == "/oauth2/revoke", r.text
    for query in ["", "client_id=" + client["clientID"], "client_id=%00&redirect_uri=%", "client_id=a&client_id=b",
                  urlencode({"client_id": client["clientID"], "redirect_uri": REDIRECT, "max_age": "x" * 30,
                             "response_type": "code", "scope": "openid"})]:
        r = requests.get(srv.url + "/oauth2/authorize?" + query, allow_redirects=False, timeout=10)
        assert r.status_code in (302, 400), (query, r.status_code)
    for query in ["id_token_hint=abc", "post_logout_redirect_uri=https://evil.example/", "id_token_hint=a.b.c"]:
        r = requests.get(srv.url + "/oauth2/logout?" + query, allow_redirects=False, timeout=10)
        assert r.status_code == 400, (query, r.status_code)


def test_authlib_confidential_client_introspection_and_client_credentials(srv):
    """Authlib (Debian's python3-authlib) as the relying party, with the README's set-up."""
    authlib = pytest.importorskip("authlib", reason="python3-authlib is not installed")
    from authlib.integrations.requests_client import OAuth2Session
    from authlib.jose import JsonWebKey
    from authlib.jose import jwt as authlib_jwt
    from authlib.oidc.core import CodeIDToken
    assert authlib.__version__

    app = create_client(srv, grantTypes=["authorization_code", "refresh_token", "client_credentials"],
                        scopes=["openid", "email", "profile", "offline_access"])
    meta = requests.get(srv.url + "/.well-known/openid-configuration", timeout=10).json()
    client = OAuth2Session(app["clientID"], app["clientSecret"], scope="openid email profile offline_access",
                           redirect_uri=REDIRECT, code_challenge_method="S256")
    verifier, nonce = secrets.token_urlsafe(48), secrets.token_urlsafe(16)
    uri, state = client.create_authorization_url(meta["authorization_endpoint"], nonce=nonce, code_verifier=verifier)
    user = User(srv)
    r = requests.get(uri, headers={"Authorization": f"Bearer {user.token}"}, allow_redirects=False, timeout=10)
    assert r.status_code == 302, r.text
    tokens = client.fetch_token(meta["token_endpoint"], authorization_response=r.headers["Location"],
                                code_verifier=verifier, state=state, timeout=10)
    keys = JsonWebKey.import_key_set(requests.get(meta["jwks_uri"], timeout=10).json())
    claims = authlib_jwt.decode(tokens["id_token"], keys, claims_cls=CodeIDToken,
                                claims_options={"iss": {"value": meta["issuer"]}},
                                claims_params={"nonce": nonce, "client_id": app["clientID"],
                                               "access_token": tokens["access_token"]})
    claims.validate()  # iss, aud, exp, iat, nonce and at_hash
    assert claims["email"] == user.email

    assert client.get(meta["userinfo_endpoint"], timeout=10).json()["sub"] == user.id
    refreshed = client.refresh_token(meta["token_endpoint"], timeout=10)
    assert refreshed["refresh_token"] != tokens["refresh_token"]
    looked = client.introspect_token(meta["introspection_endpoint"], token=refreshed["access_token"],
                                     timeout=10).json()
    assert looked["active"] is True and looked["client_id"] == app["clientID"] and looked["sub"] == user.id
    client.revoke_token(meta["revocation_endpoint"], token=refreshed["refresh_token"], timeout=10)
    assert client.introspect_token(meta["introspection_endpoint"], token=refreshed["refresh_token"],
                                   timeout=10).json() == {"active": False}

    machine = OAuth2Session(app["clientID"], app["clientSecret"], scope="email")
    granted = machine.fetch_token(meta["token_endpoint"], grant_type="client_credentials", timeout=10)
    assert "refresh_token" not in granted and granted["scope"] == "email"
    looked = client.introspect_token(meta["introspection_endpoint"], token=granted["access_token"],
                                     timeout=10).json()
    assert looked["active"] is True and looked["sub"] == app["clientID"]


def test_clients_file_limits_and_metrics(tmp_path):
    """Clients of OAUTH_CLIENTS_FILE work and stay read-only; wrong secrets count as failed attempts
    of the requesting address on that client; the token endpoint is counted by grant and outcome."""
    secret = "file-client-secret-0123456789"
    clients = tmp_path / "clients.json"
    clients.write_text(json.dumps([
        {"client_id": "git-app", "client_secret": secret, "client_name": "From git", "redirect_uris": [REDIRECT],
         "grant_types": ["client_credentials"], "scope": "email profile"},
        {"client_id": "spa", "token_endpoint_auth_method": "none", "redirect_uris": [REDIRECT]}]))
    server = KeyvaneServer(tmp_path / "srv", env={"ENV": "development", "OAUTH_CLIENTS_FILE": clients,
                                                  "METRICS_TOKEN": "m-token"}).start()
    try:
        listed = gql(server.url, "{ oauthClients { clientID name public fromFile scopes } }", headers=ADMIN)
        assert listed.json()["data"]["oauthClients"] == [
            {"clientID": "git-app", "name": "From git", "public": False, "fromFile": True, "scopes": ["email", "profile"]},
            {"clientID": "spa", "name": "spa", "public": True, "fromFile": True,
             "scopes": ["openid", "email", "profile", "offline_access"]}]
        for mutation in ("updateOAuthClient", "deleteOAuthClient"):
            kind = "Update" if mutation.startswith("update") else "Delete"
            r = gql(server.url, f"mutation ($p: {kind}OAuthClientInput!) {{ {mutation}(params: $p) {{ __typename }} }}",
                    {"p": {"clientID": "git-app"}}, headers=ADMIN)
            assert "OAUTH_CLIENTS_FILE" in r.json()["errors"][0]["message"]
        app = {"clientID": "git-app", "clientSecret": secret}
        assert token(server, app, grant_type="client_credentials", scope="email").status_code == 200

        wrong = dict(app, clientSecret="not-the-secret")
        answers = [token(server, wrong, grant_type="client_credentials").json() for _ in range(12)]
        assert {a["error"] for a in answers} == {"invalid_client"}
        assert "too many" in answers[-1]["error_description"]
        refused = token(server, app, grant_type="client_credentials")
        assert refused.status_code == 401 and "too many" in refused.json()["error_description"]

        metrics = requests.get(server.url + "/metrics", headers={"Authorization": "Bearer m-token"}, timeout=10).text
        assert 'keyvane_oauth_tokens_total{grant="client_credentials",outcome="ok"} 1' in metrics
        assert 'keyvane_oauth_tokens_total{grant="client_credentials",outcome="invalid_client"} 13' in metrics
    finally:
        server.stop()

    clients.write_text(json.dumps([{"client_id": "x", "client_secret": "short", "redirect_uris": [REDIRECT]}]))
    from keyvane import run_once, base_env
    done = run_once(tmp_path / "bad", env=base_env(tmp_path / "bad", OAUTH_CLIENTS_FILE=clients, ENV="development"))
    assert done.returncode == 2 and "OAUTH_CLIENTS_FILE" in done.stderr + done.stdout


def test_refresh_tokens_end_with_their_session(srv):
    client = create_client(srv)

    def logout(user):
        assert "errors" not in gql(srv.url, "mutation { logout { message } }", token=user.token).json()

    def admin_revokes(user):
        r = gql(srv.url, "mutation ($p: RevokeUserSessionsInput!) { revokeUserSessions(params: $p) { message } }",
                {"p": {"id": user.id}}, headers=ADMIN)
        assert "errors" not in r.json(), r.text

    for end in (logout, admin_revokes):
        user = User(srv)
        tokens = exchange(srv, client, code_of(srv, user, client)).json()
        end(user)
        r = token(srv, client, grant_type="refresh_token", refresh_token=tokens["refresh_token"])
        assert r.json()["error"] == "invalid_grant", (end.__name__, r.text)
        assert requests.get(srv.url + "/oauth2/userinfo", timeout=10,
                            headers={"Authorization": f"Bearer {tokens['access_token']}"}).status_code == 401


def test_the_hosted_page_returns_to_authorize_whatever_origins_are_listed(tmp_path):
    server = KeyvaneServer(tmp_path / "srv", env={"ENV": "development", "ALLOWED_ORIGINS": "https://shop.example"})
    try:
        server.start()
        client = create_client(server)
        where, q = redirected(authorize(server, None, client))
        assert where == server.url + "/app"
        assert requests.get(where, params={"state": q["state"]}, timeout=10).status_code == 200
        # Any other address of the server is still refused.
        other = base64.b64encode(json.dumps({"keyvaneURL": server.url,
                                             "redirectURL": server.url + "/graphql"}).encode()).decode()
        assert requests.get(where, params={"state": other}, timeout=10).status_code == 400
        # Cross-origin token requests are answered to any origin, never with credentials.
        r = requests.post(server.url + "/oauth2/token", data={"grant_type": "x"}, timeout=10,
                          headers={"Origin": "https://elsewhere.example"})
        assert r.headers["Access-Control-Allow-Origin"] == "*"
        assert "Access-Control-Allow-Credentials" not in r.headers
        g = requests.post(server.url + "/graphql", json={"query": "{ meta { version } }"}, timeout=10,
                          headers={"Origin": "https://elsewhere.example"})
        assert "Access-Control-Allow-Origin" not in g.headers
    finally:
        server.stop()


@pytest.mark.parametrize("alg", ["ES256", "ES384", "RS512", "EdDSA"])
def test_key_pair_types_sign_id_tokens_with_their_own_hash(tmp_path, alg):
    server = KeyvaneServer(tmp_path / "srv", env={"ENV": "development", "JWT_TYPE": alg, "JWT_SECRET": None,
                                                  "DISABLE_EMAIL_VERIFICATION": "true", "RATE_LIMITS": "off"})
    try:
        server.start()
        doc = requests.get(server.url + "/.well-known/openid-configuration", timeout=10).json()
        assert doc["id_token_signing_alg_values_supported"] == [alg]
        assert requests.get(doc["jwks_uri"], timeout=10).json() == requests.get(
            server.url + "/.well-known/jwks.json", timeout=10).json()
        client = create_client(server)
        tokens = exchange(server, client, code_of(server, User(server), client)).json()
        keys = jwt.PyJWKClient(doc["jwks_uri"], cache_keys=False)
        claims = jwt.decode(tokens["id_token"], keys.get_signing_key_from_jwt(tokens["id_token"]).key, algorithms=[alg],
                            audience=client["clientID"], issuer=server.url)
        digest = {"ES256": hashlib.sha256, "ES384": hashlib.sha384, "RS512": hashlib.sha512,
                  "EdDSA": hashlib.sha512}[alg](tokens["access_token"].encode()).digest()
        assert claims["at_hash"] == b64url(digest[:len(digest) // 2])
    finally:
        server.stop()
