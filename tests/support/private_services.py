"""Private peers for fault, load and scale-out tests: a Redis server, a PostgreSQL
cluster, an SMTP sink and an nginx proxy, each on its own loopback port and
owned by the caller, so that it can be killed, stopped and restarted without
touching the shared services of scripts/services.sh.

    with PrivateRedis(tmp_path / "redis") as redis:        # redis.url
        redis.kill(); redis.start()                        # same port, empty data
    with PrivateSentinel(tmp_path / "s1", redis.port) as s:  # s.port, s.master()
    with PrivatePostgres() as pg:                          # pg.url, pg.query("select 1")
        pg.stop(); pg.start()
    with SmtpSink(tmp_path / "smtp") as smtp:              # smtp.env(), smtp.messages()
        ...
    with Nginx(tmp_path / "nginx") as lb:                  # lb.url
        lb.set_upstreams([srv_a.port, srv_b.port])

Ports are known once start() has returned. The SMTP sink binds port 0 and reports
the port it got. The others cannot: they take a random port below the kernel's
ephemeral range (which port-0 binds and outgoing connections draw from, so only
another random pick can collide), and a peer that finds its port taken, or
another server answering there, is started again on another port. A restart
keeps the port.

Every class skips the calling test when its server is not installed, unless
KEYVANE_TEST_REQUIRE_SERVICES=1 (CI), where that is a failure.
"""
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

SUPPORT = Path(__file__).resolve().parent
PG_BIN = Path("/usr/lib/postgresql/15/bin")


def missing(what):
    """Skips the calling test (fails it in CI) because `what` is not installed."""
    import pytest  # only tests get here; the load script checks for itself
    if os.environ.get("KEYVANE_TEST_REQUIRE_SERVICES") == "1":
        pytest.fail(f"{what} is not installed")
    pytest.skip(f"{what} is not installed")


def wait_until(check, timeout=15.0, what="condition"):
    deadline = time.time() + timeout
    while True:
        try:
            result = check()
            if result:
                return result
        except OSError:
            pass
        if time.time() > deadline:
            raise TimeoutError(f"{what} not reached within {timeout} s")
        time.sleep(0.05)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


PEER_PORTS = range(20000, 32000)  # scripts/services.sh picks from the same range
ATTEMPTS = 20


def random_port():
    return random.choice(PEER_PORTS)


def closed_port():
    """A port of PEER_PORTS that nothing listens on now (for a peer that is down, or comes up later)."""
    for _ in range(ATTEMPTS):
        port = random_port()
        if not port_open(port):
            return port
    raise RuntimeError("no closed port found")


def on_a_free_port(fixed, launch, what):
    """launch(port) starts a peer on `port` and returns whether it listens there itself (False: the port
    was taken). With `fixed` (a port given, or a restart) only that port is tried. Returns the port."""
    for port in [fixed] if fixed else (random_port() for _ in range(ATTEMPTS)):
        if launch(port):
            return port
    raise RuntimeError(f"{what} did not start on " + (f"port {fixed}" if fixed else f"any of {ATTEMPTS} ports"))


def serving(proc, check, timeout, what):
    """Waits until check() is true (True) or `proc` has ended (False: it could not listen)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            if check():
                return True
        except (OSError, subprocess.SubprocessError):
            pass
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    raise TimeoutError(f"{what} not answering within {timeout} s")


def accepted(pid, ports):
    """How many of the loopback connections from the local `ports` process `pid` has accepted (from
    /proc: it holds their other end; one still in its listen queue is held by nobody)."""
    held = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            held.add(link[len("socket:["):-1])
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                count += int(fields[2].rsplit(":", 1)[1], 16) in ports and fields[9] in held
    return count


def rss_kib(pid):
    """The resident set size of process `pid` in KiB (from /proc)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class PrivateRedis:
    """A redis-server without persistence; start() after kill() reuses the port (and starts empty).
    `args` are further redis-server options (e.g. ["--rename-command", "DEL", ""])."""

    def __init__(self, workdir, port=None, args=()):
        if not shutil.which("redis-server"):
            missing("redis-server")
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = port
        self.args = list(args)
        self.proc = None

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def start(self):
        if self.port:
            wait_until(lambda: not port_open(self.port), 10, f"port {self.port} free")
        self.port = on_a_free_port(self.port, self._launch, "redis")
        return self

    def _launch(self, port):
        log = open(self.dir / "redis.log", "ab")
        self.proc = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no", "--dir", str(self.dir), *self.args],
                                     stdout=log, stderr=log)
        log.close()
        # Ours when the server answering there has our pid (another Redis may hold the port).
        return serving(self.proc, lambda: f"process_id:{self.proc.pid}" in self._cli(port, "INFO", "server"), 10,
                       "redis")

    @staticmethod
    def _cli(port, *args):
        out = subprocess.run(["redis-cli", "-p", str(port), "--raw", *args], capture_output=True, text=True,
                             timeout=10)
        return out.stdout.rstrip("\n")

    def kill(self):
        """SIGKILL: connections break at once, nothing is written."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def freeze(self):
        """SIGSTOP: connections stay open but nothing is answered."""
        os.kill(self.proc.pid, signal.SIGSTOP)

    def thaw(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.thaw()
        self.kill()

    def cli(self, *args):
        return self._cli(self.port, *args)

    def values(self, keys):
        """MGET in chunks: {key: value or None}."""
        keys = list(keys)
        got = {}
        for i in range(0, len(keys), 500):
            chunk = keys[i:i + 500]
            out = subprocess.run(["redis-cli", "-p", str(self.port), "--raw", "MGET", *chunk], capture_output=True,
                                 text=True, timeout=30, check=True).stdout.split("\n")
            for k, v in zip(chunk, out):
                got[k] = v or None
        return got

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class PrivateSentinel:
    """A Redis sentinel watching the master `master_port` as `name` (quorum `quorum`), quick to judge a
    master down (`down_after_ms`). Ours once the sentinel answering on its port has our pid."""

    def __init__(self, workdir, master_port, name="main", quorum=2, down_after_ms=1000):
        if not shutil.which("redis-server"):
            missing("redis-server")
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.master_port, self.name, self.quorum, self.down_after_ms = master_port, name, quorum, down_after_ms
        self.port = None
        self.proc = None

    def start(self):
        self.port = on_a_free_port(None, self._launch, "redis sentinel")
        return self

    def _launch(self, port):
        config = self.dir / "sentinel.conf"  # the sentinel rewrites it as it learns
        config.write_text(f"sentinel monitor {self.name} 127.0.0.1 {self.master_port} {self.quorum}\n"
                          f"sentinel down-after-milliseconds {self.name} {self.down_after_ms}\n"
                          f"sentinel failover-timeout {self.name} 5000\n")
        log = open(self.dir / "sentinel.log", "ab")
        self.proc = subprocess.Popen(["redis-server", str(config), "--sentinel", "--port", str(port), "--bind",
                                      "127.0.0.1", "--dir", str(self.dir)], stdout=log, stderr=log)
        log.close()
        return serving(self.proc, lambda: f"process_id:{self.proc.pid}" in PrivateRedis._cli(port, "INFO", "server"),
                       10, "redis sentinel")

    def master(self):
        """(host, port) of the master this sentinel names now."""
        host, port = PrivateRedis._cli(self.port, "SENTINEL", "get-master-addr-by-name", self.name).split("\n")
        return host, int(port)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class PrivatePostgres:
    """A throwaway PostgreSQL 15 cluster run as the postgres user, with one database "keyvane"."""

    def __init__(self, port=None):
        self._prepare("keyvane-pg-", port)
        self._run(PG_BIN / "initdb", "-D", self.data, "-U", "postgres", "--auth=trust", "-E", "UTF8")
        self._created = False

    def _prepare(self, prefix, port):
        """A directory for the cluster's data that the postgres user owns."""
        if not (PG_BIN / "postgres").exists():
            missing("PostgreSQL 15")
        self.port = port
        # Outside pytest's private temporary directories: the postgres user must reach it.
        self.dir = Path(tempfile.mkdtemp(prefix=prefix))
        os.chmod(self.dir, 0o755)
        self.data = self.dir / "data"
        self._as_postgres = []
        if os.getuid() == 0:
            shutil.chown(self.dir, "postgres")
            self._as_postgres = ["runuser", "-u", "postgres", "--"]

    def _run(self, *args):
        return subprocess.run([*self._as_postgres, *map(str, args)], capture_output=True, text=True, check=True,
                              timeout=60)

    @property
    def url(self):
        return f"postgres://postgres@127.0.0.1:{self.port}/keyvane"

    def _launch(self, port):
        try:  # pg_ctl fails when the port cannot be bound
            self._run(PG_BIN / "pg_ctl", "-D", self.data, "-l", self.dir / "log", "-w", "-o",
                      f"-p {port} -k {self.dir} -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200",
                      "start")
            return True
        except subprocess.CalledProcessError:
            return False

    def start(self):
        self.port = on_a_free_port(self.port, self._launch, "PostgreSQL")
        if not self._created:
            self._run(PG_BIN / "createdb", "-h", "127.0.0.1", "-p", self.port, "-U", "postgres", "keyvane")
            self._created = True
        return self

    def stop(self, mode="fast"):
        """pg_ctl stop: "fast" ends every session, "immediate" is a crash."""
        self._run(PG_BIN / "pg_ctl", "-D", self.data, "-m", mode, "-w", "stop")

    def running(self):
        return (self.data / "postmaster.pid").exists()

    def query(self, sql):
        """Rows of `sql` as lists of texts."""
        out = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres", "-d", "keyvane",
                              "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-c", sql],
                             capture_output=True, text=True, check=True, timeout=60)
        return [line.split("\t") for line in out.stdout.splitlines() if line]

    def close(self):
        if self.running():
            try:
                self.stop("immediate")
            except subprocess.CalledProcessError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


class PrivateStandby(PrivatePostgres):
    """A streaming replica of `primary` (pg_basebackup), read-only until promote()."""

    def __init__(self, primary):
        self._prepare("keyvane-pg-standby-", None)
        self._run(PG_BIN / "pg_basebackup", "-D", self.data, "-R", "-X", "stream", "-c", "fast", "-h", "127.0.0.1", "-p",
                  primary.port, "-U", "postgres")
        self._created = True  # its databases are the primary's

    def promote(self):
        self._run(PG_BIN / "pg_ctl", "-D", self.data, "-w", "promote")


class SmtpSink:
    """tests/support/smtp_sink.py with AUTH offered over plain text (the server only sends credentials to
    a loopback peer without TLS)."""

    USER = "keyvane@example.com"
    PASSWORD = "sink-password"

    def __init__(self, workdir, port=None):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.jsonl = self.dir / "mails.jsonl"
        self.port = port
        self.proc = None

    def start(self):
        port_file = self.dir / "port"
        port_file.unlink(missing_ok=True)
        log = open(self.dir / "sink.log", "ab")
        self.proc = subprocess.Popen(["/usr/bin/python3", str(SUPPORT / "smtp_sink.py"), "--port", str(self.port or 0),
                                      "--port-file", str(port_file), "--jsonl", str(self.jsonl),
                                      "--auth", f"{self.USER}:{self.PASSWORD}", "--auth-over-plain"],
                                     stdout=log, stderr=log)
        log.close()
        wait_until(port_file.exists, 15, "smtp sink listening")
        self.port = int(port_file.read_text())
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def env(self):
        """The server's mail settings for this sink (email verification comes on with them)."""
        return {"SMTP_HOST": "127.0.0.1", "SMTP_PORT": self.port, "SENDER_EMAIL": self.USER,
                "SENDER_PASSWORD": self.PASSWORD}

    def messages(self):
        if not self.jsonl.exists():
            return []
        with open(self.jsonl, encoding="utf-8") as f:
            return [r for r in map(json.loads, f) if r["type"] == "message"]

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


NGINX_CONF = """\
{user}worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  log_format upstream '$status $upstream_addr $request_uri';
  access_log {dir}/access.log upstream;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  client_max_body_size 33m;
  upstream keyvane {{
{servers}
    keepalive 64;
  }}
  server {{
    listen 127.0.0.1:{port};
    location = /.nginx-id {{ return 200 "{id}"; }}
    location / {{
      proxy_pass http://keyvane;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header X-Real-IP $remote_addr;
      proxy_next_upstream off;
      add_header X-Upstream $upstream_addr always;
    }}
  }}
}}
"""


class Nginx:
    """nginx in the foreground (-p, -c) with round-robin over the given loopback ports. The servers
    behind it may start after it (they may need its address): set_upstreams() then points it at them."""

    def __init__(self, workdir, upstream_ports=(), port=None):
        if not Path("/usr/sbin/nginx").exists():
            missing("nginx")
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = port
        self.upstream_ports = list(upstream_ports)
        self.conf = self.dir / "nginx.conf"
        self.generation = 0
        self.proc = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _write_conf(self, port):
        self.generation += 1
        # No upstream yet: one that is down, so that requests get 502 until set_upstreams().
        servers = "\n".join(f"    server 127.0.0.1:{p};" for p in self.upstream_ports) or "    server 127.0.0.1:1 down;"
        # Workers would otherwise drop to "nobody", who cannot enter pytest's private directories.
        user = "user root;\n" if os.getuid() == 0 else ""
        self.conf.write_text(NGINX_CONF.format(user=user, dir=self.dir, port=port, servers=servers,
                                               id=f"{self.dir} {self.generation}"))

    def _answers_as_ours(self, port):
        import requests
        r = requests.get(f"http://127.0.0.1:{port}/.nginx-id", timeout=2)
        return r.status_code == 200 and r.text == f"{self.dir} {self.generation}"

    def _launch(self, port):
        self._write_conf(port)
        log = open(self.dir / "stderr.log", "ab")
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-p", str(self.dir), "-c", str(self.conf)],
                                     stdout=log, stderr=log)
        log.close()
        if serving(self.proc, lambda: self._answers_as_ours(port), 10, "nginx"):
            return True
        if "Address already in use" not in (self.dir / "stderr.log").read_text():
            raise RuntimeError("nginx exited:\n" + (self.dir / "stderr.log").read_text())
        return False

    def start(self):
        self.port = on_a_free_port(self.port, self._launch, "nginx")
        return self

    def set_upstreams(self, ports):
        """Points the running nginx at `ports` (reloads its configuration and waits for the new one)."""
        self.upstream_ports = list(ports)
        self._write_conf(self.port)
        # The old workers take no new connections once they are gone: wait for that, not only for a
        # new worker to answer.
        old_workers = set(process_tree(self.proc.pid)) - {self.proc.pid}
        self.proc.send_signal(signal.SIGHUP)
        wait_until(lambda: not old_workers & set(process_tree(self.proc.pid)) and self._answers_as_ours(self.port),
                   15, "nginx reloaded")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)  # graceful: workers finish, then exit
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def upstream_counts(self):
        """{upstream address: requests} from the access log."""
        counts = {}
        path = self.dir / "access.log"
        if path.exists():
            for line in path.read_text().splitlines():
                parts = line.split()
                if len(parts) >= 2:
                    counts[parts[1]] = counts.get(parts[1], 0) + 1
        return counts

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()



class PrivatePrometheus:
    """A Prometheus server on loopback that scrapes one target's /metrics every second with a bearer
    token; query() asks its HTTP API."""

    def __init__(self, workdir, target_port, token, port=None):
        if not shutil.which("prometheus"):
            missing("prometheus")
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = port
        (self.dir / "prometheus.yml").write_text(
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n  - job_name: keyvane\n"
            f"    authorization:\n      type: Bearer\n      credentials: {token}\n"
            f"    static_configs:\n      - targets: ['127.0.0.1:{target_port}']\n")
        self.proc = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def _launch(self, port):
        import requests
        log = open(self.dir / "prometheus.log", "ab")
        self.proc = subprocess.Popen(["prometheus", f"--config.file={self.dir / 'prometheus.yml'}",
                                      f"--storage.tsdb.path={self.dir / 'data'}",
                                      f"--web.listen-address=127.0.0.1:{port}"], stdout=log, stderr=log)
        log.close()

        def ours():
            r = requests.get(f"http://127.0.0.1:{port}/api/v1/status/flags", timeout=2)
            return r.ok and r.json()["data"].get("storage.tsdb.path") == str(self.dir / "data")
        return serving(self.proc, ours, 30, "prometheus")

    def start(self):
        self.port = on_a_free_port(self.port, self._launch, "prometheus")
        return self

    def api(self, path, **params):
        import requests
        r = requests.get(self.url + "/api/v1/" + path, params=params, timeout=10)
        r.raise_for_status()
        return r.json()["data"]

    def query(self, expr):
        """The instant vector of `expr`: [(labels, value as float)]."""
        data = self.api("query", query=expr)
        return [(s["metric"], float(s["value"][1])) for s in data["result"]]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def process_tree(pid):
    """`pid` and every process below it (from /proc), for freezing a server with its workers."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def postgres_freeze(pg, sig):
    """SIGSTOP / SIGCONT to a PrivatePostgres's postmaster and all its backends."""
    pid = int((pg.data / "postmaster.pid").read_text().split()[0])
    for p in process_tree(pid):
        try:
            os.kill(p, sig)
        except ProcessLookupError:
            pass


class PrivateMariadb:
    """A throwaway MariaDB server on loopback with one database "keyvane" and user keyvane/keyvane."""

    def __init__(self, port=None):
        if not shutil.which("mariadbd"):
            missing("mariadbd")
        self.port = port
        self.dir = Path(tempfile.mkdtemp(prefix="keyvane-mariadb-"))
        self.proc = None
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        self.user = user
        subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={self.dir / 'data'}", f"--user={user}",
                        "--auth-root-authentication-method=normal"], capture_output=True, check=True, timeout=120)

    @property
    def url(self):
        return f"mysql://keyvane:keyvane@127.0.0.1:{self.port}/keyvane"

    def cli(self, sql, port=None):
        return subprocess.run(["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", str(port or self.port), "-u",
                               "root", "-N", "-B", "-e", sql], capture_output=True, text=True, timeout=30)

    def _launch(self, port):
        log = open(self.dir / "log", "ab")
        self.proc = subprocess.Popen(["mariadbd", "--no-defaults", f"--datadir={self.dir / 'data'}",
                                      f"--user={self.user}", f"--port={port}", "--bind-address=127.0.0.1",
                                      f"--socket={self.dir / 'sock'}", f"--pid-file={self.dir / 'pid'}",
                                      "--skip-log-bin", "--innodb-flush-log-at-trx-commit=0"],
                                     stdout=log, stderr=log)
        log.close()
        # Ours when the server answering there has our data directory.
        return serving(self.proc, lambda: self.cli("select @@datadir", port).stdout.strip() == f"{self.dir / 'data'}/",
                       60, "mariadb")

    def start(self):
        self.port = on_a_free_port(self.port, self._launch, "mariadb")
        self.cli("CREATE DATABASE IF NOT EXISTS keyvane; CREATE USER IF NOT EXISTS 'keyvane'@'%' "
                 "IDENTIFIED BY 'keyvane'; GRANT ALL ON *.* TO 'keyvane'@'%'; "
                 "DROP USER IF EXISTS ''@'localhost';")
        return self

    def freeze(self):
        os.kill(self.proc.pid, signal.SIGSTOP)

    def thaw(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.thaw()
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
