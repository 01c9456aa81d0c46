"""A fake OAuth 2.0 provider on loopback playing Google and GitHub, for tests.

    provider = FakeOAuthProvider().start()
    env = provider.settings()          # GOOGLE_*/GITHUB_* settings for the server
    provider.next_profile("google", {"email": "ada@example.com", "given_name": "Ada"})
    ... the browser goes to the server's /oauth_login/google, which sends it to
    provider.url + "/o/oauth2/auth?..."; that answers 302 to the redirect_uri
    with a fresh code and the state ...
    provider.requests                  # every request received, in order
    provider.stop()

Endpoints (paths as the providers publish them):

    Google   GET  /o/oauth2/auth              authorization
             POST /token                      token (credentials in the body, JSON answer)
             GET  /oauth2/v3/userinfo         profile ("Authorization: Bearer <token>")
    GitHub   GET  /login/oauth/authorize      authorization
             POST /login/oauth/access_token   token (Basic or body; form-encoded answer,
                                              JSON with "Accept: application/json")
             GET  /user                       profile ("Authorization: token <token>")
             GET  /user/emails                the user's addresses ("Authorization: token <token>")

The authorization endpoints issue a code for the profile queued with
next_profile (single use; exchanged only with the redirect_uri it was issued
for and the right client credentials). A made-up or reused code gets the
provider's own refusal: Google 400 {"error":"invalid_grant",...}, GitHub 200
with error=bad_verification_code. Profiles are JSON objects sent as given, so a
test can send "name": None or leave "email" out. GitHub's e-mails endpoint
answers the list given as next_profile(..., emails=[...]); by default, the
profile's "email" as the one primary verified address (none without one).

Knobs (plain attributes):
    token_answer    {"google"|"github": (status, content_type, body)}: answer
                    the next token request so, whatever it holds
    userinfo_answer the same for the next profile request; a body of
                    TRUNCATED sends a head promising more bytes than follow
    emails_answer   the same for the next request of GitHub's e-mails endpoint
    github_client_auth  "any" (default), "body" (refuse Basic with 401
                    invalid_client, as some servers do) or "basic"
    token_delay     {"google"|"github": seconds}: wait so long before answering
                    token requests (time-outs)
"""
import base64
import json
import secrets
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlsplit, unquote_plus

TRUNCATED = object()

CLIENTS = {
    "google": ("google-client-id", "google-client-secret"),
    "github": ("github-client-id", "github-client-secret"),
}


class FakeOAuthProvider:
    def __init__(self):
        self.requests = []
        self.token_answer = {}
        self.userinfo_answer = {}
        self.emails_answer = None
        self.github_client_auth = "any"
        self.token_delay = {}
        self._profiles = {"google": [], "github": []}
        self._codes = {}    # code -> (provider, profile, redirect_uri)
        self._tokens = {}   # access token -> (provider, profile)
        self._lock = threading.Lock()
        self._server = None

    # --- set-up -----------------------------------------------------------
    def start(self):
        provider = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                provider._serve(self)

            def do_POST(self):
                provider._serve(self)

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()

    @property
    def url(self):
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def settings(self, google=True, github=True):
        """The server settings that point both providers here."""
        env = {
            "GOOGLE_AUTH_URL": self.url + "/o/oauth2/auth",
            "GOOGLE_TOKEN_URL": self.url + "/token",
            "GOOGLE_USER_INFO_URL": self.url + "/oauth2/v3/userinfo",
            "GITHUB_AUTH_URL": self.url + "/login/oauth/authorize",
            "GITHUB_TOKEN_URL": self.url + "/login/oauth/access_token",
            "GITHUB_USER_INFO_URL": self.url + "/user",
            "GITHUB_USER_EMAILS_URL": self.url + "/user/emails",
        }
        for name, on in (("google", google), ("github", github)):
            if on:
                env[name.upper() + "_CLIENT_ID"], env[name.upper() + "_CLIENT_SECRET"] = CLIENTS[name]
        return env

    def next_profile(self, provider, profile, emails=None):
        """Queues the profile (and GitHub's address list) that the next authorization at `provider` signs in."""
        with self._lock:
            self._profiles[provider].append((profile, emails))

    def issue_code(self, provider, profile, redirect_uri, emails=None):
        """A code as the authorization endpoint would give it (without the browser)."""
        code = "code-" + secrets.token_hex(8)
        with self._lock:
            self._codes[code] = (provider, (profile, emails), redirect_uri)
        return code

    def received(self, path):
        """The recorded requests whose path is `path`."""
        return [r for r in self.requests if r["path"] == path]

    # --- serving ----------------------------------------------------------
    def _serve(self, h):
        parts = urlsplit(h.path)
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length).decode("utf-8", "replace") if length else ""
        record = {
            "method": h.command,
            "path": parts.path,
            "query": {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()},
            "headers": {k: v for k, v in h.headers.items()},
            "body": body,
            "form": {k: v[0] for k, v in parse_qs(body, keep_blank_values=True).items()},
        }
        with self._lock:
            self.requests.append(record)
        routes = {
            ("GET", "/o/oauth2/auth"): lambda: self._authorize(h, "google", record),
            ("GET", "/login/oauth/authorize"): lambda: self._authorize(h, "github", record),
            ("POST", "/token"): lambda: self._token(h, "google", record),
            ("POST", "/login/oauth/access_token"): lambda: self._token(h, "github", record),
            ("GET", "/oauth2/v3/userinfo"): lambda: self._userinfo(h, "google", record),
            ("GET", "/user"): lambda: self._userinfo(h, "github", record),
            ("GET", "/user/emails"): lambda: self._emails(h, record),
        }
        route = routes.get((h.command, parts.path))
        if route is None:
            return self._send(h, 404, "application/json", json.dumps({"message": "Not Found"}))
        route()

    @staticmethod
    def _send(h, status, content_type, body, location=None):
        if body is TRUNCATED:
            h.send_response(status)
            h.send_header("Content-Type", content_type)
            h.send_header("Content-Length", "1000")
            h.end_headers()
            h.wfile.write(b'{"email":')
            h.wfile.flush()
            h.close_connection = True
            return
        data = body.encode() if isinstance(body, str) else body
        h.send_response(status)
        if content_type:
            h.send_header("Content-Type", content_type)
        if location:
            h.send_header("Location", location)
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        h.wfile.write(data)

    def _authorize(self, h, provider, record):
        q = record["query"]
        if q.get("client_id") != CLIENTS[provider][0] or q.get("response_type") != "code":
            return self._send(h, 400, "text/plain", "bad authorization request")
        with self._lock:
            profile, emails = self._profiles[provider].pop(0) if self._profiles[provider] else ({}, None)
        code = self.issue_code(provider, profile, q.get("redirect_uri", ""), emails)
        sep = "&" if "?" in q.get("redirect_uri", "") else "?"
        target = q.get("redirect_uri", "") + sep + urlencode({"code": code, "state": q.get("state", "")})
        self._send(h, 302, "text/plain", "", location=target)

    def _client_of(self, h, provider, record):
        """The (id, secret) the token request authenticated with, and how."""
        auth = h.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            user, _, password = base64.b64decode(auth[6:]).decode().partition(":")
            return (unquote_plus(user), unquote_plus(password)), "basic"
        return (record["form"].get("client_id"), record["form"].get("client_secret")), "body"

    def _token(self, h, provider, record):
        if self.token_delay.get(provider):
            time.sleep(self.token_delay[provider])
        with self._lock:
            canned = self.token_answer.pop(provider, None)
        if canned:
            return self._send(h, *canned)
        client, how = self._client_of(h, provider, record)
        refused_style = provider == "github" and self.github_client_auth not in ("any", how)
        if client != CLIENTS[provider] or refused_style:
            return self._token_error(h, provider, 401, "invalid_client", "Client authentication failed.")
        form = record["form"]
        with self._lock:
            issued = self._codes.get(form.get("code", ""))
            if issued and issued[2] == form.get("redirect_uri"):
                del self._codes[form["code"]]
            else:
                issued = None
        if form.get("grant_type") != "authorization_code" or not issued:
            if provider == "google":
                return self._token_error(h, provider, 400, "invalid_grant", "Malformed auth code.")
            return self._token_error(h, provider, 200, "bad_verification_code",
                                     "The code passed is incorrect or expired.")
        token = ("ya29." if provider == "google" else "gho_") + secrets.token_hex(12)
        with self._lock:
            self._tokens[token] = (provider, issued[1])
        if provider == "google":
            return self._send(h, 200, "application/json; charset=utf-8", json.dumps({
                "access_token": token, "expires_in": 3599, "token_type": "Bearer",
                "scope": "https://www.googleapis.com/auth/userinfo.email openid", "id_token": "x.y.z"}))
        answer = {"access_token": token, "scope": "", "token_type": "bearer"}
        if "application/json" in h.headers.get("Accept", ""):
            return self._send(h, 200, "application/json; charset=utf-8", json.dumps(answer))
        self._send(h, 200, "application/x-www-form-urlencoded; charset=utf-8", urlencode(answer))

    def _token_error(self, h, provider, status, error, description):
        answer = {"error": error, "error_description": description}
        if provider == "github":
            answer["error_uri"] = "https://docs.github.com/apps/troubleshooting-oauth-apps"
            if "application/json" not in h.headers.get("Accept", ""):
                return self._send(h, status, "application/x-www-form-urlencoded; charset=utf-8", urlencode(answer))
        self._send(h, status, "application/json; charset=utf-8", json.dumps(answer))

    def _userinfo(self, h, provider, record):
        with self._lock:
            canned = self.userinfo_answer.pop(provider, None)
        if canned:
            return self._send(h, *canned)
        auth = h.headers.get("Authorization", "")
        scheme = "Bearer " if provider == "google" else "token "
        with self._lock:
            entry = self._tokens.get(auth[len(scheme):]) if auth.startswith(scheme) else None
        if provider == "github" and not h.headers.get("User-Agent"):
            return self._send(h, 403, "text/plain", "Request forbidden by administrative rules.")
        if not entry or entry[0] != provider:
            if provider == "google":
                return self._send(h, 401, "application/json", json.dumps(
                    {"error": "invalid_request", "error_description": "Invalid Credentials"}))
            return self._send(h, 401, "application/json", json.dumps(
                {"message": "Bad credentials", "documentation_url": "https://docs.github.com/rest"}))
        self._send(h, 200, "application/json; charset=utf-8", json.dumps(entry[1][0]))

    def _emails(self, h, record):
        with self._lock:
            canned, self.emails_answer = self.emails_answer, None
        if canned:
            return self._send(h, *canned)
        auth = h.headers.get("Authorization", "")
        with self._lock:
            entry = self._tokens.get(auth[len("token "):]) if auth.startswith("token ") else None
        if not entry or entry[0] != "github" or not h.headers.get("User-Agent"):
            return self._send(h, 401, "application/json", json.dumps(
                {"message": "Bad credentials", "documentation_url": "https://docs.github.com/rest"}))
        profile, emails = entry[1]
        if emails is None:
            address = profile.get("email")
            emails = [{"email": address, "primary": True, "verified": True, "visibility": "public"}] \
                if isinstance(address, str) and address else []
        self._send(h, 200, "application/json; charset=utf-8", json.dumps(emails))
