"""Start-up of the session store, through the real binary."""
import re

import pytest

from helpers import redis_url_or_skip
from private_services import closed_port

TIMESTAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def log_lines(text, message):
    return re.findall("^" + TIMESTAMP + re.escape(message) + "$", text, re.M)


@pytest.mark.parametrize("url,error", [
    ("redis://localhost:6379/0?x=1", "redis: no options supported"),
    ("unix://", "redis: empty unix socket path"),
    ("memcached://localhost:11211", "redis: invalid URL scheme: memcached"),
    ("redis://localhost/0/1", "redis: invalid URL path: /0/1"),
])
def test_unparsable_redis_url_stops_startup(run_keyvane, url, error):
    r = run_keyvane(env={"REDIS_URL": url, "PORT": 0})
    assert r.returncode == 1, r.stderr
    assert log_lines(r.stderr, "Using redis store to save sessions"), r.stderr
    assert log_lines(r.stderr, "Error parsing redis url: " + error), r.stderr


def test_unreachable_redis_stops_startup_before_listening(run_keyvane):
    url = f"redis://127.0.0.1:{closed_port()}/0"
    r = run_keyvane(env={"REDIS_URL": url, "PORT": 0})
    assert r.returncode == 1, r.stderr
    assert re.search("^" + TIMESTAMP + r"Error connecting to redis server redis: connect 127\.0\.0\.1:\d+: "
                     "Connection refused$", r.stderr, re.M), r.stderr


def test_secret_in_redis_url_stays_out_of_the_log(run_keyvane):
    r = run_keyvane(env={"REDIS_URL": f"redis://:hunter2@127.0.0.1:{closed_port()}/0?x=1", "PORT": 0})
    assert r.returncode == 1
    assert "hunter2" not in r.stderr + r.stdout


def test_without_redis_url_sessions_live_in_memory(keyvane):
    srv = keyvane(env={"REDIS_URL": None})
    assert log_lines(srv.stderr(), "Using in memory store to save sessions"), srv.stderr()


def test_reachable_redis_is_used(keyvane):
    srv = keyvane(env={"REDIS_URL": redis_url_or_skip()})
    assert log_lines(srv.stderr(), "Using redis store to save sessions"), srv.stderr()
