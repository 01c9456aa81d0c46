import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from keyvane import KeyvaneServer, run_once, base_env  # noqa: E402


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
def run_keyvane(tmp_path):
    """run_keyvane(env_overrides, args) runs the binary to completion and returns the CompletedProcess."""

    def run(env=None, args=(), workdir=None, raw_env=None, **kw):
        wd = Path(workdir or tmp_path / "run")
        wd.mkdir(parents=True, exist_ok=True)
        e = raw_env if raw_env is not None else base_env(wd, **(env or {}))
        return run_once(wd, env=e, args=args, **kw)

    return run
