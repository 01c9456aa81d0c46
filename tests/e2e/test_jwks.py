"""Tokens that any API can verify: key-pair signing, the JWKS, the standard claims
and key rotation, checked with the real resource-server libraries (jose from npm,
PyJWT from Debian) that know nothing but the JWKS address, the issuer and the
audience."""
import base64
import hashlib
import hmac
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import jwt
import pytest
import requests
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from helpers import redis_url_or_skip
from accounts import PROFILE, error_message, field, gql, new_address, signup
from keyvane import ADMIN_SECRET, REPO, KeyvaneServer
from private_services import PrivatePostgres, missing, wait_until

KEY_PAIR_TYPES = ["RS256", "RS384", "RS512", "ES256", "ES384", "EdDSA"]
ROTATE = "mutation { rotateSigningKey { message } }"
META = "{ meta { version } }"
PRIVATE_MEMBERS = {"d", "p", "q", "dp", "dq", "qi", "k"}
JOSE = REPO / "tests" / "support" / "jose_verify.mjs"
EXAMPLES = REPO / "docs" / "examples"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def part(token, i):
    seg = token.split(".")[i]
    return json.loads(base64.urlsafe_b64decode(seg + "=" * (-len(seg) % 4)))


def start(tmp_path, name="srv", port=None, **env):
    settings = {"ENV": "development", "RATE_LIMITS": "off", "JWT_SECRET": None}
    settings.update(env)
    return KeyvaneServer(tmp_path / name, env=settings, port=port).start()


def access_token(srv):
    auth, r = signup(srv.url, new_address("jwks"))
    assert auth and auth["accessToken"], r.text
    return auth["accessToken"]


def jwks(srv):
    r = requests.get(srv.url + "/.well-known/jwks.json", timeout=10)
    assert r.status_code == 200, r.text
    assert r.headers["Cache-Control"] == "public, max-age=300"
    assert r.headers["Content-Type"].startswith("application/json")
    return r.json()


def pyjwt_verify(srv, token, alg, audience=None, issuer=None):
    """PyJWT as a resource server: the key comes from the JWKS by the token's kid."""
    client = jwt.PyJWKClient(srv.url + "/.well-known/jwks.json", cache_keys=False)
    key = client.get_signing_key_from_jwt(token)
    return jwt.decode(token, key.key, algorithms=[alg], audience=audience or srv.url, issuer=issuer or srv.url)


def jose_verify(srv, *tokens, audience=None, issuer=None):
    out = subprocess.run(["node", str(JOSE), srv.url + "/.well-known/jwks.json", issuer or srv.url,
                          audience or srv.url, *tokens], capture_output=True, text=True, timeout=60, cwd=REPO)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def keyvane_accepts(srv, token):
    r = gql(srv.url, PROFILE, token=token)
    return field(r, "profile") is not None, r


def still_answers(srv):
    r = gql(srv.url, META)
    assert r.status_code == 200 and field(r, "meta")["version"], r.text


@pytest.fixture(scope="module")
def go_example(tmp_path_factory):
    """The README's Go example, built against Debian's go-jose v2."""
    if not shutil.which("go") or not Path("/usr/share/gocode/src/gopkg.in/square/go-jose.v2").is_dir():
        missing("Go with go-jose v2 (golang-go, golang-gopkg-square-go-jose.v2-dev)")
    out = tmp_path_factory.mktemp("go") / "verify_token"
    env = {"PATH": os.environ["PATH"], "HOME": str(out.parent), "GO111MODULE": "off",
           "GOPATH": "/usr/share/gocode", "GOCACHE": str(out.parent / "cache")}
    subprocess.run(["go", "build", "-o", str(out), str(EXAMPLES / "go" / "verify_token.go")], env=env, check=True,
                   capture_output=True, timeout=300)
    return str(out)


@pytest.mark.parametrize("alg", KEY_PAIR_TYPES)
def test_resource_servers_verify_through_the_jwks_alone(tmp_path, alg, go_example):
    srv = start(tmp_path, JWT_TYPE=alg)
    try:
        token = access_token(srv)
        header, payload = part(token, 0), part(token, 1)
        keys = jwks(srv)["keys"]
        assert len(keys) == 1
        assert header == {"alg": alg, "typ": "JWT", "kid": keys[0]["kid"]}
        assert keys[0]["alg"] == alg and keys[0]["use"] == "sig"
        assert keys[0]["kty"] == {"RS": "RSA", "ES": "EC", "Ed": "OKP"}[alg[:2]]
        assert not PRIVATE_MEMBERS & set(keys[0]), keys[0]
        # The specified members first, then sid, then the standard claims.
        assert list(payload) == ["exp", "token_type", "email", "id", "sid", "iss", "sub", "aud", "iat", "nbf",
                                 "jti"]
        assert payload["iss"] == payload["aud"] == srv.url and payload["sub"] == payload["id"]
        assert payload["iat"] == payload["nbf"] == payload["exp"] - 3600

        decoded = pyjwt_verify(srv, token, alg)
        assert decoded["email"] == payload["email"]
        [checked] = jose_verify(srv, token)
        assert checked["ok"], checked
        assert checked["payload"]["sub"] == payload["sub"] and checked["kid"] == keys[0]["kid"]
        assert keyvane_accepts(srv, token)[0]
        # The README's copy-and-paste examples, as an API would run them: they take
        # the token, and refuse it with a payload changed or re-signed with HMAC
        # under the published key.
        env = {"PATH": os.environ["PATH"], "KEYVANE_URL": srv.url}
        head, body, sig = token.split(".")
        tampered = f"{head}.{b64url(json.dumps(dict(payload, sub='999'), separators=(',', ':')).encode())}.{sig}"
        confused = forge_hs256(token, json.dumps(keys[0]).encode())
        for example in (["node", str(EXAMPLES / "verify_token.mjs")], [sys.executable, str(EXAMPLES / "verify_token.py")],
                        [go_example]):
            out = subprocess.run([*example, token], capture_output=True, text=True, timeout=60, cwd=REPO, env=env)
            assert out.returncode == 0, (example, out.stderr)
            assert json.loads(out.stdout) == {"id": payload["sub"], "email": payload["email"]}, out.stdout
            for bad in (tampered, confused):
                refused = subprocess.run([*example, bad], capture_output=True, text=True, timeout=60, cwd=REPO,
                                         env=env)
                assert refused.returncode != 0 and not refused.stdout, (example, refused.stdout)
    finally:
        srv.stop()


def test_the_readme_carries_the_examples_verbatim():
    readme = (REPO / "README.md").read_text()
    for name in ("verify_token.mjs", "verify_token.py", "go/verify_token.go", "nginx.conf"):
        assert (EXAMPLES / name).read_text().rstrip("\n") in readme, name


def test_hs256_stays_the_default_and_publishes_no_key(tmp_path):
    srv = KeyvaneServer(tmp_path / "srv", env={"ENV": "development", "RATE_LIMITS": "off"}).start()
    try:
        token = access_token(srv)
        header = part(token, 0)
        assert list(header) == ["alg", "typ", "kid"] and header["alg"] == "HS256"
        assert jwks(srv) == {"keys": []}
        assert keyvane_accepts(srv, token)[0]
    finally:
        srv.stop()


def test_rotation_keeps_old_tokens_valid_until_the_key_is_retired(tmp_path):
    # Sessions in Redis, keys in the SQLite file: both outlive the restarts below.
    env = {"JWT_TYPE": "ES256", "REDIS_URL": redis_url_or_skip()}
    srv = start(tmp_path, **env)
    try:
        old = access_token(srv)
        r = gql(srv.url, ROTATE)
        assert field(r, "rotateSigningKey") is None and error_message(r) == "unauthorized", r.text
        assert len(jwks(srv)["keys"]) == 1
        r = gql(srv.url, ROTATE, headers={"x-keyvane-admin-secret": ADMIN_SECRET})
        assert field(r, "rotateSigningKey") == {"message": "Signing key rotated"}, r.text
        new = access_token(srv)
        keys = jwks(srv)["keys"]
        assert [k["kid"] for k in keys] == [part(new, 0)["kid"], part(old, 0)["kid"]]  # the signing key first
        for token in (old, new):
            pyjwt_verify(srv, token, "ES256")
            assert keyvane_accepts(srv, token)[0]
        assert all(c["ok"] for c in jose_verify(srv, old, new))
    finally:
        srv.stop()

    # A restart loses nothing: the same keys, the same order, both tokens good.
    # (The same address: it is the tokens' issuer.)
    port = srv.port
    srv = start(tmp_path, port=port, **env)
    try:
        assert jwks(srv)["keys"] == keys
        assert keyvane_accepts(srv, old)[0] and keyvane_accepts(srv, new)[0]
    finally:
        srv.stop()

    # The old key's time is over (its retirement made due in the table): it leaves
    # the JWKS, and its tokens fail everywhere while the new key's still pass.
    with sqlite3.connect(tmp_path / "srv" / "keyvane.db") as db:
        db.execute("UPDATE keyvane_signing_keys SET retired = ? WHERE kid = ?", (int(time.time()) - 1,
                                                                                  part(old, 0)["kid"]))
    srv = start(tmp_path, port=port, **env)
    try:
        assert [k["kid"] for k in jwks(srv)["keys"]] == [part(new, 0)["kid"]]
        accepted, r = keyvane_accepts(srv, old)
        assert not accepted and error_message(r) == "signature is invalid", r.text
        with pytest.raises(jwt.PyJWKClientError):
            pyjwt_verify(srv, old, "ES256")
        refused, passed = jose_verify(srv, old, new)
        assert not refused["ok"] and refused["code"] == "ERR_JWKS_NO_MATCHING_KEY", refused
        assert passed["ok"], passed
        assert keyvane_accepts(srv, new)[0]
        with sqlite3.connect(tmp_path / "srv" / "keyvane.db") as db:
            assert db.execute("SELECT count(*) FROM keyvane_signing_keys").fetchone() == (1,)  # deleted
    finally:
        srv.stop()


def test_automatic_rotation_by_age(tmp_path):
    # A key lives about a second here; the stored keys are read again every 0.2 s.
    srv = start(tmp_path, JWT_TYPE="EdDSA", JWT_KEY_ROTATION_DAYS="0.000012", JWT_KEY_REFRESH_SECONDS="0.2")
    try:
        first = access_token(srv)
        wait_until(lambda: len(jwks(srv)["keys"]) >= 2, 10, "a second key published")
        second = access_token(srv)
        assert part(second, 0)["kid"] != part(first, 0)["kid"]
        assert keyvane_accepts(srv, first)[0] and keyvane_accepts(srv, second)[0]
        assert all(c["ok"] for c in jose_verify(srv, first, second))
    finally:
        srv.stop()


def forge_hs256(token, secret, alg="HS256"):
    header = dict(part(token, 0), alg=alg)
    head = b64url(json.dumps(header, separators=(",", ":")).encode())
    body = token.split(".")[1]
    mac = hmac.new(secret, f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{b64url(mac)}"


def test_algorithm_confusion_is_refused(tmp_path):
    srv = start(tmp_path, JWT_TYPE="ES256")
    try:
        token = access_token(srv)
        jwk = jwks(srv)["keys"][0]
        public = jwt.algorithms.ECAlgorithm.from_jwk(json.dumps(jwk))
        pem = public.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        der = public.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        head, body, _ = token.split(".")
        none_head = b64url(json.dumps(dict(part(token, 0), alg="none"), separators=(",", ":")).encode())
        attacks = {
            "HS256 keyed with the public PEM": (forge_hs256(token, pem), "key is of invalid type"),
            "HS256 keyed with the public DER": (forge_hs256(token, der), "key is of invalid type"),
            "HS256 keyed with the JWK text": (forge_hs256(token, json.dumps(jwk).encode()), "key is of invalid type"),
            "alg none": (f"{none_head}.{body}.", "'none' signature type is not allowed"),
            "signature dropped": (f"{head}.{body}.", "signature is invalid"),
        }
        for name, (forged, message) in attacks.items():
            accepted, r = keyvane_accepts(srv, forged)
            assert not accepted and error_message(r) == message, (name, r.text)
            still_answers(srv)
        assert keyvane_accepts(srv, token)[0]
    finally:
        srv.stop()


def test_another_audience_or_issuer_is_refused(tmp_path):
    # With the private key in hand (JWT_PRIVATE_KEY, here from a file) a test can
    # sign what the server would, and change only the claim under test.
    private = ec.generate_private_key(ec.SECP256R1())
    pem = private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    key_file = tmp_path / "signing.pem"
    key_file.write_bytes(pem)
    srv = start(tmp_path, JWT_TYPE="ES256", JWT_PRIVATE_KEY=f"@{key_file}")
    try:
        token = access_token(srv)
        kid = jwks(srv)["keys"][0]["kid"]
        assert part(token, 0)["kid"] == kid
        payload = part(token, 1)

        def signed(**changes):
            return jwt.encode(dict(payload, **changes), pem, algorithm="ES256", headers={"kid": kid})

        assert keyvane_accepts(srv, signed())[0]  # the same claims signed here pass
        for changes in ({"aud": "https://api.elsewhere.example"}, {"iss": "https://auth.elsewhere.example"},
                        {"aud": srv.url + "#verification"}):
            accepted, r = keyvane_accepts(srv, signed(**changes))
            assert not accepted and error_message(r) == "unauthorized", (changes, r.text)
            still_answers(srv)
        # Tokens made before these claims existed (none of them) stay valid.
        legacy = {k: v for k, v in payload.items() if k not in ("iss", "sub", "aud", "iat", "nbf", "jti")}
        assert keyvane_accepts(srv, jwt.encode(legacy, pem, algorithm="ES256", headers={"kid": kid}))[0]
        # The resource-server libraries refuse another audience too.
        with pytest.raises(jwt.InvalidAudienceError):
            pyjwt_verify(srv, token, "ES256", audience="https://api.elsewhere.example")
        [other] = jose_verify(srv, token, audience="https://api.elsewhere.example")
        assert not other["ok"] and other["code"] == "ERR_JWT_CLAIM_VALIDATION_FAILED", other
        r = gql(srv.url, ROTATE, headers={"x-keyvane-admin-secret": ADMIN_SECRET})
        assert error_message(r) == "the signing key is set by JWT_PRIVATE_KEY", r.text
    finally:
        srv.stop()
    # The same key given inline: the same kid, and the first server's token is good here too.
    inline = start(tmp_path, name="inline", JWT_TYPE="ES256", JWT_PRIVATE_KEY=pem.decode(),
                   KEYVANE_URL=srv.url)
    try:
        assert [k["kid"] for k in jwks(inline)["keys"]] == [kid]
        assert pyjwt_verify(inline, token, "ES256", audience=srv.url, issuer=srv.url)["sub"] == payload["sub"]
    finally:
        inline.stop()


def test_a_private_key_setting_that_does_not_fit_stops_start_up(run_keyvane, tmp_path):
    rsa_pem = subprocess.run(["openssl", "genpkey", "-algorithm", "ED25519"], capture_output=True, text=True,
                             check=True).stdout
    cases = [
        ({"JWT_PRIVATE_KEY": rsa_pem}, "invalid JWT_PRIVATE_KEY: key does not fit ES256: not an EC key"),
        ({"JWT_PRIVATE_KEY": "garbage"}, "invalid JWT_PRIVATE_KEY: could not read the private key"),
        ({"JWT_PRIVATE_KEY": f"@{tmp_path}/missing.pem"}, f"cannot read JWT_PRIVATE_KEY file {tmp_path}/missing.pem"),
    ]
    for env, message in cases:
        r = run_keyvane(env=dict(env, JWT_TYPE="ES256", JWT_SECRET=None))
        assert r.returncode == 1 and message in r.stdout + r.stderr, (message, r.stdout, r.stderr)


def test_instances_starting_at_once_share_one_key(tmp_path):
    with PrivatePostgres() as pg:
        # One service behind one address, as behind a load balancer.
        env = {"DATABASE_TYPE": "postgres", "DATABASE_URL": pg.url, "JWT_TYPE": "ES384",
               "REDIS_URL": redis_url_or_skip(), "KEYVANE_URL": "https://auth.example.test"}
        servers = [KeyvaneServer(tmp_path / f"srv{i}", env={"ENV": "development", "JWT_SECRET": None, **env})
                   for i in range(4)]
        threads = [threading.Thread(target=s.start) for s in servers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        try:
            published = [jwks(s) for s in servers]
            assert all(p == published[0] for p in published) and len(published[0]["keys"]) == 1, published
            assert pg.query("SELECT count(*) FROM keyvane_signing_keys") == [["1"]]
            # A token of one instance is good at every other.
            token = access_token(servers[0])
            assert all(keyvane_accepts(s, token)[0] for s in servers)
            # One rotates: the others pick the new kid up on first sight.
            r = gql(servers[1].url, ROTATE, headers={"x-keyvane-admin-secret": ADMIN_SECRET})
            assert field(r, "rotateSigningKey"), r.text
            rotated = access_token(servers[1])
            time.sleep(1.1)  # past the once-a-second bound of an earlier look-up
            assert all(keyvane_accepts(s, rotated)[0] for s in servers)
        finally:
            for s in servers:
                s.stop()


def test_nginx_auth_request_example(tmp_path):
    """The README's nginx blocks and their checker, with nginx in front of a stand-in API (all on
    unix sockets): a valid token passes with its user, anything else gets 401."""
    if not Path("/usr/sbin/nginx").exists():
        missing("nginx")
    srv = start(tmp_path, JWT_TYPE="ES256")
    checker = None
    nginx = None
    try:
        token = access_token(srv)
        socket_path = tmp_path / "auth.sock"
        checker = subprocess.Popen([sys.executable, str(EXAMPLES / "auth_request.py"), str(socket_path)],
                                   cwd=EXAMPLES, env={"PATH": os.environ["PATH"], "KEYVANE_URL": srv.url})
        locations = (EXAMPLES / "nginx.conf").read_text().replace("/run/keyvane-auth.sock", str(socket_path))
        user = "user root;\n" if os.getuid() == 0 else ""
        (tmp_path / "nginx.conf").write_text(f"""{user}daemon off;
pid {tmp_path}/nginx.pid;
error_log {tmp_path}/error.log;
events {{}}
http {{
    access_log off;
    client_body_temp_path {tmp_path}; proxy_temp_path {tmp_path}; fastcgi_temp_path {tmp_path};
    uwsgi_temp_path {tmp_path}; scgi_temp_path {tmp_path};
    upstream api_backend {{ server unix:{tmp_path}/api.sock; }}
    server {{
        listen unix:{tmp_path}/api.sock;
        location / {{ return 200 "api sees user $http_x_user_id $http_x_user_email"; }}
    }}
    server {{
        listen unix:{tmp_path}/front.sock;
{locations}
    }}
}}
""")
        nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", str(tmp_path), "-c", str(tmp_path / "nginx.conf")],
                                 stderr=subprocess.PIPE)
        wait_until(lambda: (tmp_path / "front.sock").exists() and socket_path.exists(), 10,
                   "nginx and keyvane listening")

        def through_nginx(*headers):
            out = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "--unix-socket", str(tmp_path / "front.sock"),
                                  *[a for h in headers for a in ("-H", h)], "http://localhost/api/orders"],
                                 capture_output=True, text=True, timeout=30)
            body, _, status = out.stdout.rpartition("\n")
            return int(status), body

        status, body = through_nginx(f"Authorization: Bearer {token}", "X-User-Id: 999")
        assert status == 200 and body == f"api sees user {part(token, 1)['sub']} {part(token, 1)['email']}", body
        head, payload, sig = token.split(".")
        for headers in ([], ["Authorization: Bearer nonsense"], [f"Authorization: Bearer {head}.{payload}."],
                        [f"Authorization: {token}"]):
            assert through_nginx(*headers)[0] == 401, headers
    finally:
        for proc in (nginx, checker):
            if proc:
                proc.terminate()
                proc.wait(10)
        srv.stop()
