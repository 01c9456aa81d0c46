"""The assembled server over real sockets: the request chain, unmatched
requests, static files, start-up of the HTTP layer and its log lines."""
import os
import re
import socket

import pytest
import requests

from accounts import TIMESTAMP
from private_services import wait_until

CORS_HEADERS = {
    "Access-Control-Allow-Credentials": "true",
    "Access-Control-Allow-Headers": "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, "
                                    "accept, origin, Cache-Control, X-Requested-With",
    "Access-Control-Allow-Methods": "POST, OPTIONS, GET, PUT",
}


def raw_exchange(srv, data, timeout=10):
    """Sends raw bytes on one connection and returns everything the server sent until it closed."""
    with socket.create_connection(("127.0.0.1", srv.port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def raw_get(srv, target):
    """The status and body of GET `target` sent exactly as written (no client-side normalisation)."""
    answer = raw_exchange(srv, f"GET {target} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode())
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


# --- the cross-origin middleware ---------------------------------------------

@pytest.mark.parametrize("path", ["/graphql", "/no/such/path", "/app/build/bundle.js"])
def test_options_on_any_path_is_204_with_the_cors_headers(keyvane, path):
    srv = keyvane(env={"ALLOWED_ORIGINS": "https://anything.example"})
    r = requests.options(srv.url + path, headers={"Origin": "https://anything.example"}, timeout=30)
    assert r.status_code == 204
    assert r.content == b""
    assert r.headers["Access-Control-Allow-Origin"] == "https://anything.example"
    for name, value in CORS_HEADERS.items():
        assert r.headers[name] == value


def test_without_allowed_origins_every_site_reads_without_credentials(keyvane):
    srv = keyvane()
    for r in [requests.get(srv.url + "/app/build/bundle.js", headers={"Origin": "http://localhost:3000"}, timeout=30),
              requests.options(srv.url + "/graphql", headers={"Origin": "https://evil.example"}, timeout=30),
              requests.get(srv.url + "/no/such/path", timeout=30)]:
        assert r.headers["Access-Control-Allow-Origin"] == "*"
        assert "Access-Control-Allow-Credentials" not in r.headers
        assert r.headers["Access-Control-Allow-Methods"] == CORS_HEADERS["Access-Control-Allow-Methods"]


def test_allowed_origins_refuses_another_site_but_serves_it(keyvane):
    srv = keyvane(env={"ALLOWED_ORIGINS": "https://app.example.com"})
    other = requests.get(srv.url + "/app/build/bundle.js", headers={"Origin": "https://evil.example.org"}, timeout=30)
    assert other.status_code == 200 and other.content  # still served
    assert "Access-Control-Allow-Origin" not in other.headers
    for name, value in CORS_HEADERS.items():
        assert other.headers[name] == value
    assert requests.options(srv.url + "/graphql", headers={"Origin": "https://evil.example.org"},
                            timeout=30).status_code == 204

    own = requests.get(srv.url + "/app/build/bundle.js", headers={"Origin": "https://app.example.com"}, timeout=30)
    assert own.headers["Access-Control-Allow-Origin"] == "https://app.example.com"


def test_a_request_without_origin_gets_no_allow_origin(keyvane):
    srv = keyvane(env={"ALLOWED_ORIGINS": "https://app.example.com"})
    r = requests.get(srv.url + "/no/such/path", timeout=30)
    assert "Access-Control-Allow-Origin" not in r.headers
    assert r.headers["Access-Control-Allow-Credentials"] == "true"


# --- unmatched requests ----------------------------------------------------------

def test_unmatched_paths_answer_404_as_plain_text(keyvane):
    srv = keyvane()
    for method, path in [("DELETE", "/graphql"), ("GET", "/nothing"), ("PUT", "/app/build/bundle.js")]:
        r = requests.request(method, srv.url + path, timeout=30)
        assert r.status_code == 404, (method, path)
        assert r.text == "404 page not found"
        assert r.headers["Content-Type"].startswith("text/plain")


def test_trailing_slash_redirects(keyvane):
    srv = keyvane()
    r = requests.get(srv.url + "/app/build?x=1", allow_redirects=False, timeout=30)
    assert r.status_code == 301
    assert r.headers["Location"] == "/app/build/?x=1"
    r = requests.post(srv.url + "/graphql/", json={"query": "{__typename}"}, allow_redirects=False, timeout=30)
    assert r.status_code == 307
    assert r.headers["Location"] == "/graphql"


def test_a_body_above_32_mib_is_refused_before_it_is_sent(keyvane):
    srv = keyvane()
    head = (f"POST /graphql HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            f"Content-Length: {32 * 1024 * 1024 + 1}\r\n\r\n").encode()
    answer = raw_exchange(srv, head)  # the body never follows
    assert answer.startswith(b"HTTP/1.1 413 "), answer[:100]


def test_pipelined_requests_are_answered_in_order(keyvane):
    srv = keyvane()
    answer = raw_exchange(srv, b"GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"
                               b"GET /app/build/bundle.js HTTP/1.1\r\nHost: t\r\n\r\n"
                               b"OPTIONS /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    statuses = re.findall(rb"HTTP/1.1 (\d{3}) ", answer)
    assert statuses == [b"404", b"200", b"204"]


# --- static files ------------------------------------------------------------------

@pytest.fixture
def static_server(keyvane, tmp_path):
    """A server whose app/build holds a binary file, with a secret beside the working directory."""
    from keyvane import prepare_workdir
    wd = prepare_workdir(tmp_path / "static")
    blob = bytes(range(256)) * 64
    (wd / "app" / "build" / "blob.bin").write_bytes(blob)
    (wd / "app" / "build" / "sub").mkdir()
    (wd / "secret.txt").write_text("secret")
    os.symlink(wd / "secret.txt", wd / "app" / "build" / "link.txt")
    srv = keyvane(workdir=wd)
    return srv, blob


def test_static_files_byte_for_byte_with_conditional_and_range_requests(static_server):
    srv, blob = static_server
    url = srv.url + "/app/build/blob.bin"
    r = requests.get(url, timeout=30)
    assert r.status_code == 200
    assert r.content == blob
    assert "ETag" not in r.headers
    last_modified = r.headers["Last-Modified"]

    assert requests.get(url, headers={"If-Modified-Since": last_modified}, timeout=30).status_code == 304
    r = requests.get(url, headers={"Range": "bytes=10-19"}, timeout=30)
    assert r.status_code == 206
    assert r.content == blob[10:20]
    assert r.headers["Content-Range"] == f"bytes 10-19/{len(blob)}"
    r = requests.get(url, headers={"Range": f"bytes={len(blob)}-"}, timeout=30)
    assert r.status_code == 416

    r = requests.head(url, timeout=30)
    assert r.status_code == 200
    assert r.headers["Content-Length"] == str(len(blob))
    assert r.content == b""

    from keyvane import REPO
    bundle = (REPO / "app" / "build" / "bundle.js").read_bytes()
    assert requests.get(srv.url + "/app/build/bundle.js", timeout=30).content == bundle


@pytest.mark.parametrize("target", [
    "/app/build/missing.js",
    "/app/build/sub/",                     # no directory listing
    "/app/build/../../secret.txt",
    "/app/build/%2e%2e/%2e%2e/secret.txt",
    "/app/build/..%2f..%2fsecret.txt",
    "/app/build/sub%2f..%2f..%2f..%2fsecret.txt",
    "/app/build/..%5c..%5csecret.txt",
    "/app/build/link.txt",                 # a symlink out of the directory
])
def test_static_paths_that_escape_or_name_no_file_are_404_with_an_empty_body(static_server, target):
    srv, _ = static_server
    status, body = raw_get(srv, target)
    assert (status, body) == (404, b"")


# --- start-up ---------------------------------------------------------------------------

def test_startup_stops_without_templates(run_keyvane, tmp_path):
    for name, make in [("none", lambda wd: None), ("empty", lambda wd: (wd / "templates").mkdir())]:
        wd = tmp_path / name
        wd.mkdir()
        make(wd)
        r = run_keyvane(workdir=wd, prepare=False)
        assert r.returncode != 0, name
        assert "template" in r.stderr and "matches no files" in r.stderr, r.stderr


def test_startup_stops_on_a_template_that_does_not_parse(run_keyvane, tmp_path):
    from keyvane import prepare_workdir
    wd = prepare_workdir(tmp_path / "bad")
    (wd / "templates" / "broken.tmpl").write_text('{{%AUTOESCAPE context="HTML"}}{{#open}}')
    r = run_keyvane(workdir=wd, prepare=False)
    assert r.returncode != 0
    assert "broken.tmpl" in r.stderr


@pytest.mark.parametrize("port", ["taken", "not-a-port", "70000"])
def test_a_port_that_cannot_be_listened_on_ends_with_status_1(run_keyvane, port):
    holder = socket.socket(socket.AF_INET6)
    holder.bind(("::", 0))
    holder.listen()
    try:
        value = str(holder.getsockname()[1]) if port == "taken" else port
        for env_name in ["production", "development"]:
            r = run_keyvane(env={"PORT": value, "ENV": env_name})
            assert r.returncode == 1, r.stderr
            assert "listen tcp" in r.stderr, r.stderr
    finally:
        holder.close()


def test_port_zero_listens_on_a_free_port_and_reports_it(keyvane, run_keyvane, tmp_path):
    # The harness starts every server this way (PORT=0, PORT_FILE); here what it relies on.
    srv = keyvane()
    assert srv.env["PORT"] == "0"
    assert srv.port_file.read_text() == f"{srv.port}\n"
    assert re.search(r"^" + TIMESTAMP + f"Listening on port {srv.port}$", srv.stderr(), re.M), srv.stderr()
    assert srv.gql("{ meta { version } }").status_code == 200
    # A port file that cannot be written ends start-up, naming it.
    where = tmp_path / "no-such-dir" / "port"
    r = run_keyvane(env={"PORT": 0, "PORT_FILE": where})
    assert r.returncode == 1, r.stderr
    assert f"PORT_FILE {where}: No such file or directory" in r.stderr, r.stderr


def test_debug_mode_prints_its_diagnostics(keyvane):
    srv = keyvane(env={"ENV": "development"})
    r = requests.get(srv.url + "/app/build?token=eyJ.secret.sig", allow_redirects=False, timeout=30)
    assert r.headers["Location"] == "/app/build/?token=eyJ.secret.sig"  # the query goes along
    out = wait_until(lambda: "redirecting request 301" in srv.stdout() and srv.stdout(), 10, "the redirect logged")
    assert "[HTTP-debug] [WARNING] Running in debug mode" in out
    assert re.search(r"\[HTTP-debug\] GET +/app/build/\*filepath +--> \d+ handlers", out), out
    assert re.search(r"\[HTTP-debug\] HEAD +/app/build/\*filepath", out), out
    assert "[HTTP-debug] Using port :0 from the setting PORT" in out  # the harness lets the server pick
    assert f"[HTTP-debug] Listening and serving HTTP on :{srv.port}" in out
    assert f"[HTTP-debug] Listening and serving HTTP on :{srv.port}" in out
    assert "[HTTP-debug] redirecting request 301: /app/build --> /app/build/\n" in out
    assert "eyJ.secret.sig" not in out  # the diagnostics show paths, never the query


def test_release_mode_prints_only_request_lines(keyvane):
    srv = keyvane(env={"ENV": "production"})
    requests.get(srv.url + "/app/build", allow_redirects=False, timeout=30)
    requests.get(srv.url + "/nothing", timeout=30)
    wait_until(lambda: '"/nothing"' in srv.stdout(), 10, "the second request logged")
    lines = srv.stdout().splitlines()
    assert lines and all(line.startswith("[KEYVANE] ") for line in lines), lines


@pytest.mark.parametrize("env,warnings", [
    ({"ENV": "production"}, ["ALLOWED_ORIGINS"]),
    ({"ENV": "production", "ALLOWED_ORIGINS": "https://app.example.com",
      "KEYVANE_URL": "https://auth.example.com"}, []),
    ({"ENV": "development"}, []),
])
def test_production_warns_about_unsafe_settings(keyvane, env, warnings):
    srv = keyvane(env=env)
    err = srv.stderr()
    found = re.findall(r"WARNING: (ALLOWED_ORIGINS|KEYVANE_URL) ", err)
    assert found == warnings, err


# --- the request log line ---------------------------------------------------------------

LOG_LINE = re.compile(
    r"^\[KEYVANE\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| (?P<status>[ \d]{3}) \| (?P<latency>.{13}) \| "
    r"(?P<client>.{15}) \| (?P<method>.{7}) \"(?P<path>.*)\"$", re.M)


def test_the_request_log_line(keyvane):
    srv = keyvane()
    requests.get(srv.url + "/verify_email?token=eyJ.secret.sig&redirect_uri=https%3A%2F%2Fa.example&code=4/0Ab",
                 timeout=30)
    requests.options(srv.url + "/graphql", headers={"X-Forwarded-For": "203.0.113.7, 10.0.0.1"}, timeout=30)
    out = wait_until(lambda: len(LOG_LINE.findall(srv.stdout())) >= 2 and srv.stdout(), 10, "both requests logged")
    lines = [m.groupdict() for m in LOG_LINE.finditer(out)]
    assert len(lines) == 2, out
    first, second = lines
    assert first["status"] == "400"  # the link endpoint refuses a token it does not know
    assert re.fullmatch(r" *\d+(\.\d+)?(ns|µs|ms|s)", first["latency"]), first
    assert first["client"] == "      127.0.0.1"
    assert first["method"] == "GET    "
    assert first["path"] == "/verify_email?token=REDACTED&redirect_uri=https%3A%2F%2Fa.example&code=REDACTED"
    assert "eyJ.secret.sig" not in out and "4/0Ab" not in out
    assert second["status"] == "204"
    # The peer is a trusted proxy (loopback by default): the right-most entry it reports.
    assert second["client"] == "       10.0.0.1"
    assert second["method"] == "OPTIONS"
    assert "\x1b[" not in out  # no colours when the output is not a terminal
