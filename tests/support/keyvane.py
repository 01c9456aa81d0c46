"""Starting the real keyvane binary for end-to-end tests.

    srv = KeyvaneServer(tmp_path, env={"ENV": "development"})
    srv.start()                      # waits until the port accepts connections
    requests.post(srv.url + "/graphql", json={...})
    srv.stop()

Each server runs in its own working directory (with the repository's templates/
and app/build/ copied in), with a SQLite file as database unless the test says
otherwise. It binds a free port itself (PORT=0) and writes it to PORT_FILE, where
start() reads it: srv.port and srv.url are known once start() returns. No port is
chosen here and handed over, which another process could take in between.
KEYVANE_URL defaults to http://127.0.0.1:0, which the server completes with the
port it bound; a test that sets KEYVANE_URL itself writes port 0 the same way. Its standard output and error go to files that the test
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
    """A port that was free a moment ago. Only for an address that nothing should answer on (a closed
    port for a connection-refused test): a port handed to a server this way can be taken before it binds."""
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


def read_port_file(path, proc, wait, what):
    """Waits until `proc` has written its bound port to `path` (atomically); returns the port.
    Fails when the process ends first or nothing comes within `wait` seconds."""
    deadline = time.time() + wait
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode} before it listened")
        try:
            text = Path(path).read_text().strip()
        except FileNotFoundError:
            text = ""
        if text:
            return int(text)
        time.sleep(0.02)
    raise RuntimeError(f"{what} did not report its port in time")


class KeyvaneServer:
    def __init__(self, workdir, env=None, args=(), port=None, prepare=True, preexec_fn=None):
        self.workdir = prepare_workdir(workdir) if prepare else Path(workdir)
        self.port_file = self.workdir / "keyvane.port"
        # A port given by the caller (argument or PORT in env) is used as it is; otherwise the server picks one.
        self.port = port or (env or {}).get("PORT") or None
        self.env = base_env(self.workdir, PORT=self.port or 0, PORT_FILE=self.port_file, **(env or {}))
        self.args = list(args)
        self.preexec_fn = preexec_fn  # run in the child before the binary (limits, signals)
        self.proc = None
        self._out = self.workdir / "stdout.log"
        self._err = self.workdir / "stderr.log"

    @property
    def url(self):
        if not self.port:
            raise RuntimeError("the server's port is known once start() has returned")
        return f"http://127.0.0.1:{self.port}"

    def start(self, wait=15.0):
        self.port_file.unlink(missing_ok=True)
        out = open(self._out, "ab")
        err = open(self._err, "ab")
        self.proc = subprocess.Popen([str(BINARY), *self.args], cwd=self.workdir, env=self.env,
                                     stdout=out, stderr=err, preexec_fn=self.preexec_fn)
        out.close()
        err.close()
        try:
            self.port = read_port_file(self.port_file, self.proc, wait, "keyvane")
        except RuntimeError as e:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            raise RuntimeError(f"{e}:\n{self.stderr()}\n{self.stdout()}") from None
        return self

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
