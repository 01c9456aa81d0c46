import inspect
import os
import signal
import sys
from pathlib import Path

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from fake_oauth_provider import FakeOAuthProvider  # noqa: E402
from keyvane import KeyvaneServer, run_once, base_env  # noqa: E402
from mail_sink import MailSink  # noqa: E402
from private_services import process_tree  # noqa: E402

# Every test ends within this many seconds (pytest-timeout, SIGALRM: the test fails and its
# fixtures still stop their servers); a test that needs longer says so with @pytest.mark.timeout.
TEST_TIMEOUT = 240


def pytest_configure(config):
    if not config.pluginmanager.hasplugin("timeout"):
        raise pytest.UsageError("the end-to-end tests need pytest-timeout (python3-pytest-timeout)")


def pytest_sessionfinish(session):
    """Every server and peer a test started has stopped by now (its fixtures are done): one still
    running was leaked. It is killed, and the run fails naming it."""
    leaked = []
    for pid in process_tree(os.getpid())[1:]:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                leaked.append(f.read().replace(b"\0", b" ").decode(errors="replace").strip())
            os.kill(pid, signal.SIGKILL)
        except OSError:
            continue
    if leaked:
        session.config.get_terminal_writer().line("processes left running by the tests: " + "; ".join(leaked),
                                                  red=True)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(TEST_TIMEOUT, method="signal"))


# A request without a timeout can hang a test on a server that stopped answering: every call
# through requests (requests.get, a Session, ...) must give one.
_session_request = requests.Session.request
_request_signature = inspect.signature(_session_request)


def _request_with_a_timeout(self, *args, **kwargs):
    if _request_signature.bind(self, *args, **kwargs).arguments.get("timeout") is None:
        raise AssertionError("a requests call without timeout=")
    return _session_request(self, *args, **kwargs)


requests.Session.request = _request_with_a_timeout


@pytest.fixture
def keyvane(tmp_path):
    """Factory: keyvane(env={...}, args=[...]) starts a server and stops it after the test."""
    started = []

    def start(env=None, args=(), workdir=None, **kw):
        srv = KeyvaneServer(workdir or tmp_path / f"srv{len(started)}", env=env, args=args, **kw)
        started.append(srv)
        return srv.start()

    yield start
    for srv in started:
        srv.stop()


@pytest.fixture
def sink(tmp_path):
    """A real SMTP server (tests/support/mail_sink.py) for one test."""
    s = MailSink(tmp_path)
    yield s
    s.stop()


@pytest.fixture
def start_mailing(keyvane, sink):
    """start_mailing(env={...}) runs a server that mails through the sink, KEYVANE_URL its own address
    (port 0 there is the port the server binds)."""

    def run(env=None):
        return keyvane(env={**sink.server_env(), "KEYVANE_URL": "http://127.0.0.1:0", **(env or {})})

    return run


@pytest.fixture
def provider():
    """The fake Google and GitHub (tests/support/fake_oauth_provider.py) for one test."""
    p = FakeOAuthProvider().start()
    yield p
    p.stop()


@pytest.fixture
def run_keyvane(tmp_path):
    """run_keyvane(env_overrides, args) runs the binary to completion and returns the CompletedProcess."""

    def run(env=None, args=(), workdir=None, raw_env=None, **kw):
        wd = Path(workdir or tmp_path / "run")
        wd.mkdir(parents=True, exist_ok=True)
        e = raw_env if raw_env is not None else base_env(wd, **(env or {}))
        return run_once(wd, env=e, args=args, **kw)

    return run
