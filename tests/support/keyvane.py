"""Starting the real keyvane binary for end-to-end tests.

    srv = KeyvaneServer(tmp_path, env={"ENV": "development"})
    srv.start()                      # waits until the port accepts connections
    requests.post(srv.url + "/graphql", json={...})
    srv.stop()

Each server runs in its own working directory (with the repository's templates/
and app/build/ copied in) on a free port, with a SQLite file as database unless
the test says otherwise. Its standard output and error go to files that the test
can read (srv.stdout(), srv.stderr()).
"""
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import requests

REPO = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("KEYVANE_BUILD_DIR", REPO / "build"))
BINARY = Path(os.environ.get("KEYVANE_BINARY", BUILD_DIR / "keyvane"))

ADMIN_SECRET = "test-admin-secret"
JWT_SECRET = "test-jwt-secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def base_env(workdir, **overrides):
    """The environment of a server: only what the test gives, plus the mandatory settings."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(workdir),
        "LANG": "C.UTF-8",
        "TZ": os.environ.get("TZ", "UTC"),
        "ADMIN_SECRET": ADMIN_SECRET,
        "JWT_SECRET": JWT_SECRET,
        "DATABASE_TYPE": "sqlit",
        "DATABASE_URL": str(Path(workdir) / "keyvane.db"),
        "ENV": "production",
        # Production needs the server's own address; a test may change or drop it.
        "KEYVANE_URL": f"http://127.0.0.1:{overrides['PORT']}" if "PORT" in overrides else "http://127.0.0.1",
    }
    # A sanitizer build's report settings (scripts/stage-asan.sh) reach the server too.
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = str(v)
    return env


def prepare_workdir(workdir, templates=True, app=True):
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    if templates and (REPO / "templates").is_dir() and not (workdir / "templates").exists():
        shutil.copytree(REPO / "templates", workdir / "templates")
    if app and (REPO / "app" / "build").is_dir() and not (workdir / "app" / "build").exists():
        shutil.copytree(REPO / "app" / "build", workdir / "app" / "build")
    return workdir


def run_once(workdir, env=None, args=(), timeout=20, prepare=True):
    """Runs the binary to completion (start-up failures); returns CompletedProcess."""
    workdir = prepare_workdir(workdir) if prepare else Path(workdir)
    return subprocess.run([str(BINARY), *args], cwd=workdir, env=env if env is not None else base_env(workdir),
                          capture_output=True, text=True, timeout=timeout)


class KeyvaneServer:
    def __init__(self, workdir, env=None, args=(), port=None, prepare=True, preexec_fn=None):
        self.workdir = prepare_workdir(workdir) if prepare else Path(workdir)
        self.port = port or free_port()
        self.env = base_env(self.workdir, PORT=self.port, **(env or {}))
        self.args = list(args)
        self.preexec_fn = preexec_fn  # run in the child before the binary (limits, signals)
        self.proc = None
        self.url = f"http://127.0.0.1:{self.port}"
        self._out = self.workdir / "stdout.log"
        self._err = self.workdir / "stderr.log"

    def start(self, wait=15.0):
        out = open(self._out, "ab")
        err = open(self._err, "ab")
        self.proc = subprocess.Popen([str(BINARY), *self.args], cwd=self.workdir, env=self.env,
                                     stdout=out, stderr=err, preexec_fn=self.preexec_fn)
        out.close()
        err.close()
        deadline = time.time() + wait
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"keyvane exited with {self.proc.returncode}:\n{self.stderr()}\n{self.stdout()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("keyvane did not listen in time:\n" + self.stderr())

    def stop(self, check=True):
        """Stops the server. A server that crashed, or that does not end on SIGTERM, fails the caller:
        the only good endings are a clean exit and the SIGTERM this sends."""
        if not self.proc:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(25)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                if check:
                    raise RuntimeError("keyvane did not end on SIGTERM:\n" + self.stderr()[-4000:])
        if check and self.proc.returncode not in (0, -signal.SIGTERM):
            raise RuntimeError(f"keyvane ended with status {self.proc.returncode}:\n" + self.stderr()[-4000:])

    def stdout(self):
        return self._out.read_text(errors="replace") if self._out.exists() else ""

    def stderr(self):
        return self._err.read_text(errors="replace") if self._err.exists() else ""

    # GraphQL helpers -------------------------------------------------------
    def gql(self, query, variables=None, session=None, headers=None, operation_name=None):
        """POSTs a GraphQL request; returns the requests.Response."""
        body = {"query": query}
        if variables is not None:
            body["variables"] = variables
        if operation_name is not None:
            body["operationName"] = operation_name
        http = session or requests
        return http.post(self.url + "/graphql", json=body, headers=headers or {}, timeout=30)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
