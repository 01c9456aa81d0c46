"""What an operator runs the server with: the probes /healthz and /readyz, the
Prometheus metrics at /metrics (scraped by a real Prometheus and checked by
promtool), and their settings."""
import contextlib
import re
import shutil
import sqlite3
import subprocess
import time

import pytest
import requests

from accounts import LOGIN, META, PASSWORD, error_message, field, gql, login, new_address, signup
from private_services import PrivatePrometheus, PrivateRedis, missing, wait_until

TOKEN = "metrics-token-for-tests"
BEARER = {"Authorization": f"Bearer {TOKEN}"}


def get(srv, path, headers=None):
    return requests.get(srv.url + path, headers=headers or {}, timeout=10)


def request_lines(srv, path):
    return [line for line in srv.stdout().splitlines() if f'"{path}"' in line]


def test_healthz_and_readyz_answer_and_are_not_logged_unless_asked(keyvane):
    srv = keyvane()
    r = get(srv, "/healthz")
    assert (r.status_code, r.json()) == (200, {"status": "ok"})
    r = get(srv, "/readyz")
    assert r.status_code == 200, r.text
    assert r.json() == {"status": "ready",
                        "checks": {"database": "ok", "session_store": "ok", "mail_queue": "ok"}}
    assert r.headers["Content-Type"].startswith("application/json")
    get(srv, "/app/build/none")  # an ordinary request is logged as before
    wait_until(lambda: request_lines(srv, "/app/build/none"), 5, "request line")
    assert request_lines(srv, "/healthz") == [] and request_lines(srv, "/readyz") == []

    logged = keyvane(env={"LOG_HEALTH_REQUESTS": "true"})
    get(logged, "/healthz")
    get(logged, "/readyz")
    wait_until(lambda: request_lines(logged, "/readyz"), 5, "probe request line")
    assert len(request_lines(logged, "/healthz")) == 1


def test_readyz_names_a_session_store_that_is_gone_without_its_address(keyvane, tmp_path):
    with PrivateRedis(tmp_path / "redis") as redis:
        url = f"redis://keyvane:very-secret-password@127.0.0.1:{redis.port}/0"
        redis.cli("ACL", "SETUSER", "keyvane", "on", ">very-secret-password", "~*", "+@all")
        srv = keyvane(env={"REDIS_URL": url})
        assert get(srv, "/readyz").status_code == 200
        redis.kill()
        r = get(srv, "/readyz")
        assert r.status_code == 503
        assert r.json() == {"status": "not ready",
                            "checks": {"database": "ok", "session_store": "unavailable", "mail_queue": "ok"}}
        assert "secret" not in r.text and str(redis.port) not in r.text
        assert get(srv, "/healthz").status_code == 200  # alive, only not ready
        redis.start()  # empty again: the user comes back too
        redis.cli("ACL", "SETUSER", "keyvane", "on", ">very-secret-password", "~*", "+@all")
        wait_until(lambda: get(srv, "/readyz").status_code == 200, 10, "ready again")


def test_readyz_times_out_on_a_frozen_session_store(keyvane, tmp_path):
    with PrivateRedis(tmp_path / "redis") as redis:
        srv = keyvane(env={"REDIS_URL": redis.url})
        assert get(srv, "/readyz").status_code == 200
        redis.freeze()
        try:
            start = time.time()
            r = get(srv, "/readyz")
            took = time.time() - start
            assert r.status_code == 503 and r.json()["checks"]["session_store"] == "timeout", r.text
            assert took < 3.5, took
        finally:
            redis.thaw()
        wait_until(lambda: get(srv, "/readyz").status_code == 200, 10, "ready again")


def test_metrics_are_absent_without_the_token(keyvane):
    plain = keyvane()
    r = get(plain, "/metrics", BEARER)
    assert (r.status_code, r.text) == (404, "404 page not found")

    srv = keyvane(env={"METRICS_TOKEN": TOKEN})
    for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": TOKEN},
                    {"Authorization": f"Bearer {TOKEN}x"}, {"Authorization": f"bearer  {TOKEN}"}):
        r = get(srv, "/metrics", headers)
        assert (r.status_code, r.text) == (404, "404 page not found"), headers
    r = get(srv, "/metrics", BEARER)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    assert TOKEN not in r.text


def metric(text, name, **labels):
    """The value of the sample `name{labels}` in an exposition, or None."""
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        m = re.match(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+)$", line)
        if not m or m.group(1) != name:
            continue
        got = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        if all(got.get(k) == v for k, v in labels.items()):
            return float(m.group(3))
    return None


def test_metrics_count_requests_operations_and_pass_promtool(keyvane, tmp_path):
    if not shutil.which("promtool"):
        missing("promtool")
    # Thread counts of its own: the database pool follows them (with SQLite, the I/O threads and the pool).
    srv = keyvane(env={"METRICS_TOKEN": TOKEN, "HTTP_IO_THREADS": "3", "HTTP_WORKER_THREADS": "5"})
    email = new_address("metrics")
    auth, r = signup(srv.url, email)
    assert auth, r.text
    assert login(srv.url, email)[0]
    _, r = login(srv.url, email, password="wrong password")
    assert error_message(r)
    assert gql(srv.url, META).status_code == 200
    get(srv, "/no/such/path")
    get(srv, "/oauth_login/nobody")

    text = get(srv, "/metrics", BEARER).text
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr

    assert re.search(r'^keyvane_build_info\{version="[^"]+"\} 1$', text, re.M), text
    assert metric(text, "keyvane_http_requests_total", route="/graphql", method="POST", status="2xx") == 4
    assert metric(text, "keyvane_http_requests_total", route="unmatched", method="GET", status="4xx") == 1
    assert metric(text, "keyvane_http_requests_total", route="/oauth_login/:oauth_provider", method="GET",
                  status="4xx") == 1
    assert metric(text, "keyvane_http_request_duration_seconds_count", route="/graphql") == 4
    assert metric(text, "keyvane_graphql_operations_total", field="login", outcome="ok") == 1
    assert metric(text, "keyvane_graphql_operations_total", field="login", outcome="error") == 1
    assert metric(text, "keyvane_graphql_operations_total", field="meta", outcome="ok") == 1
    assert metric(text, "keyvane_password_checks_total", operation="hash") == 1
    assert metric(text, "keyvane_password_checks_total", operation="compare") == 2
    assert metric(text, "keyvane_password_queue_wait_seconds_count") == 3
    assert metric(text, "keyvane_sessions_started_total") == 2  # sign-up and one login
    assert metric(text, "keyvane_session_store_operations_total", operation="set") == 2
    assert metric(text, "keyvane_database_statements_total") >= 3
    assert metric(text, "keyvane_database_pool_in_use") == 0
    assert metric(text, "keyvane_database_pool_size") == 3 + 5
    assert metric(text, "keyvane_mail_queue_depth") == 0
    for name in ("process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds"):
        assert metric(text, name) > 0, name
    assert metric(text, "process_cpu_seconds_total") >= 0


@pytest.mark.parametrize("cache", ["on", "off"])
def test_sqlite_user_cache_setting_and_commits_of_another_process(keyvane, cache):
    """SQLITE_USER_CACHE on (the default): a user read again is answered from memory until the
    file takes a commit; off: every read runs a statement. Either way a commit of another
    process (this one) shows in the very next answer."""
    # One I/O thread: every profile read is answered by the thread that read the user before.
    srv = keyvane(env={"SQLITE_USER_CACHE": cache, "METRICS_TOKEN": TOKEN, "HTTP_IO_THREADS": "1"})
    email = new_address("cache")
    auth, r = signup(srv.url, email)
    assert auth, r.text

    def first_name():
        r = gql(srv.url, "{ profile { firstName } }", token=auth["accessToken"])
        return field(r, "profile")["firstName"]

    def statements():
        return metric(get(srv, "/metrics", BEARER).text, "keyvane_database_statements_total")

    for name in ("Ann", "Bea", "Cy"):
        with contextlib.closing(sqlite3.connect(srv.workdir / "keyvane.db", timeout=10)) as db, db:
            db.execute("UPDATE keyvane_users SET first_name = ? WHERE email = ?", (name, email))
        assert first_name() == name
        before = statements()
        assert [first_name() for _ in range(5)] == [name] * 5
        ran = statements() - before
        assert (ran == 0) if cache == "on" else (ran >= 5), ran


def test_prometheus_scrapes_the_server_with_the_bearer_token(keyvane, tmp_path):
    srv = keyvane(env={"METRICS_TOKEN": TOKEN})
    with PrivatePrometheus(tmp_path / "prom", srv.port, TOKEN) as prom:
        for _ in range(3):
            assert gql(srv.url, META).status_code == 200

        def scraped():
            targets = prom.api("targets")["activeTargets"]
            return targets and targets[0]["health"] == "up" and prom.query(
                'keyvane_http_requests_total{route="/graphql"}')
        wait_until(scraped, 30, "a successful scrape")
        target = prom.api("targets")["activeTargets"][0]
        assert target["lastError"] == ""
        [(labels, value)] = prom.query('keyvane_http_requests_total{route="/graphql",method="POST",status="2xx"}')
        assert value >= 3 and labels["job"] == "keyvane"
        [(labels, value)] = prom.query("keyvane_build_info")
        assert value == 1 and labels["version"]
        assert prom.query("process_resident_memory_bytes")[0][1] > 0
        # A histogram that Prometheus can compute quantiles from.
        wait_until(lambda: prom.query(
            'histogram_quantile(0.5, rate(keyvane_http_request_duration_seconds_bucket{route="/graphql"}[1m]))'),
            15, "a quantile")


def test_json_logs_write_every_line_of_both_logs_as_one_object(keyvane):
    import json
    srv = keyvane(env={"LOG_FORMAT": "json", "ENV": "development"})
    assert gql(srv.url, META).status_code == 200
    get(srv, "/verify_email?token=secret-token-value&x=1")
    get(srv, "/no/such/path")
    srv.stop()
    rfc3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$")
    requests_seen = {}
    for stream in (srv.stdout(), srv.stderr()):
        lines = [line for line in stream.splitlines() if line]
        assert lines
        for line in lines:
            obj = json.loads(line)
            assert list(obj)[:3] == ["time", "level", "msg"], line
            assert rfc3339.match(obj["time"]), line
            assert obj["level"] in ("debug", "info", "warning", "error"), line
            if obj["msg"] == "request":
                requests_seen[obj["path"]] = obj
    assert "secret-token-value" not in srv.stdout()
    verify = requests_seen["/verify_email?token=REDACTED&x=1"]
    assert verify["status"] == 400 and verify["method"] == "GET" and verify["client"] == "127.0.0.1"
    assert isinstance(verify["latency_seconds"], float) and verify["errors"] == []
    assert requests_seen["/graphql"]["status"] == 200
    assert requests_seen["/no/such/path"]["status"] == 404
    assert any(json.loads(l)["msg"] == "Using in memory store to save sessions" for l in srv.stderr().splitlines() if l)


def test_rate_limit_refusals_are_counted_by_rule(keyvane):
    srv = keyvane(env={"METRICS_TOKEN": TOKEN, "RATE_LIMIT_BROWSER": "2/1m", "RATE_LIMIT_PASSWORD": "1/1m"})
    statuses = [get(srv, "/oauth_login/google").status_code for _ in range(4)]
    assert statuses.count(429) == 2, statuses
    for _ in range(2):
        _, r = login(srv.url, new_address("limited"))
    assert (r.json()["errors"][0].get("extensions") or {}).get("code") == "RATE_LIMITED", r.text
    text = get(srv, "/metrics", BEARER).text
    assert metric(text, "keyvane_rate_limit_refusals_total", rule="browser") == 2
    assert metric(text, "keyvane_rate_limit_refusals_total", rule="password") == 1
    assert metric(text, "keyvane_graphql_operations_total", field="login", outcome="rate_limited") == 1
    # The probes are no browser endpoint: never limited.
    assert all(get(srv, "/readyz").status_code == 200 for _ in range(5))
