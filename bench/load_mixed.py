#!/usr/bin/python3
"""Mixed load against keyvane: many keep-alive connections that sign up, log in,
renew tokens and read profiles for a fixed time, followed by checks that no
write was lost, and the server's memory sampled before, during and after.

    bench/load_mixed.py                                  # 200 connections, 3 rounds of 60 s
    bench/load_mixed.py --instances 2                    # two servers behind nginx
    bench/load_mixed.py --duration 10 --runs 1 --connections 50
    KEYVANE_BINARY=build-x/keyvane bench/load_mixed.py

By default it starts everything it needs on loopback, privately: a PostgreSQL
cluster, a Redis server, the servers (build/keyvane, or KEYVANE_BINARY) and, for
more than one instance, nginx in front of them. --database sqlite uses a SQLite
file instead of PostgreSQL (one instance only).

Every round, for its own new addresses:
  - no answer with status 5xx, no other status than 200, no GraphQL error, no
    transport error or time-out (--timeout, default 30 s);
  - every sign-up that answered success is a row of keyvane_users with the id
    it answered;
  - every user whose login (or sign-up) answered success has a session entry:
    the Redis key keyvane_<id>, holding a refresh token of that user;
  - a burst of pairs of simultaneous sign-ups of one new address leaves one row
    per address; each sign-up answers success with that row's id, or, when the
    other one had already stored the (verified) account, "you have already
    signed up. Please login".
The RSS of every server is sampled each second; the report gives it before,
at the peak of and after each round. Across rounds it must stop growing: the
last round may add at most --max-growth-mib (default 8) over the one before.

Exit status 0 when every check held, 1 otherwise. The report goes to standard
output; --json FILE also writes it as JSON.
"""
import argparse
import asyncio
import base64
import json
import os
import random
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))

from keyvane import KeyvaneServer  # noqa: E402
from private_services import Nginx, PrivatePostgres, PrivateRedis, rss_kib  # noqa: E402

PASSWORD = "load-test password"
DEFAULT_MIX = {"signup": 10, "login": 20, "token": 35, "profile": 35}

SIGNUP = ("mutation ($p: SignUpInput!) { signup(params: $p) { message accessToken user { id email } } }")
LOGIN = "mutation ($p: LoginInput!) { login(params: $p) { message accessToken user { id email } } }"
TOKEN = "{ token { message accessToken user { id email } } }"
PROFILE = "{ profile { id email } }"


# --- topology -------------------------------------------------------------------

class Topology:
    """PostgreSQL (or SQLite), Redis, `instances` servers and, for more than one, nginx in front of
    them with KEYVANE_URL set to its address; all private. `env` adds to (None: removes from) the
    servers' settings, which start with email verification off."""

    def __init__(self, workdir, instances=1, database="postgres", env=None, server_cpus=None, peer_cpus=None):
        self.dir = Path(workdir)
        self.server_cpus, self.peer_cpus = server_cpus, peer_cpus
        self.instances = instances
        self.database = database
        self.extra_env = dict(env or {})
        self.pg = self.redis = self.nginx = None
        self.servers = []

    def start(self):
        # Children inherit the CPU affinity in force when they start: the peers (and this
        # process, the client) get `peer_cpus`, the servers `server_cpus`.
        mine = os.sched_getaffinity(0)
        if self.peer_cpus:
            os.sched_setaffinity(0, self.peer_cpus)
        self.redis = PrivateRedis(self.dir / "redis").start()
        # A load from a few addresses is no attack: the rate limits stay out of the measurement. Its
        # connections may all wait for the database at once: a wait queue that holds them all (the
        # refusals past a shorter one are tested in tests/e2e/test_stuck_database.py).
        env = {"REDIS_URL": self.redis.url, "DISABLE_EMAIL_VERICATION": "true", "RATE_LIMITS": "off",
               "DATABASE_MAX_WAITING": "256", **self.extra_env}
        if self.database == "postgres":
            self.pg = PrivatePostgres().start()
            env.update(DATABASE_TYPE="postgres", DATABASE_URL=self.pg.url)
        else:
            if self.instances != 1:
                raise ValueError("several instances need a shared database server")
            env.update(DATABASE_TYPE="sqlit", DATABASE_URL=str(self.dir / "srv0" / "keyvane.db"))
        if self.instances > 1:
            # nginx first: every instance writes links (and fills its own KEYVANE_URL) for the address
            # clients use; it learns the instances' ports once they listen.
            self.nginx = Nginx(self.dir / "nginx").start()
            env.setdefault("KEYVANE_URL", self.nginx.url)
        try:
            if self.server_cpus:
                os.sched_setaffinity(0, self.server_cpus)
            for i in range(self.instances):
                self.servers.append(KeyvaneServer(self.dir / f"srv{i}", env=env).start())
        finally:
            os.sched_setaffinity(0, self.peer_cpus or mine)
        if self.nginx:
            self.nginx.set_upstreams([srv.port for srv in self.servers])
        return self

    @property
    def url(self):
        return self.nginx.url if self.nginx else self.servers[0].url

    def user_rows(self, email_prefix):
        """{email: id} of the users whose address starts with `email_prefix`."""
        if self.pg:
            rows = self.pg.query(f"select email, id from keyvane_users where email like '{email_prefix}%'")
            return {e: int(i) for e, i in rows}
        import sqlite3
        with sqlite3.connect(self.dir / "srv0" / "keyvane.db", timeout=30) as db:
            return {e: int(i) for e, i in db.execute("select email, id from keyvane_users where email like ?",
                                                      (email_prefix + "%",))}

    def session_values(self, user_ids):
        """{user id: stored value or None} from Redis."""
        got = self.redis.values(f"keyvane_{i}" for i in user_ids)
        return {int(k[len("keyvane_"):]): v for k, v in got.items()}

    def pids(self):
        return [s.proc.pid for s in self.servers]

    def stop(self):
        if self.nginx:
            self.nginx.stop()
        for s in self.servers:
            s.stop()
        if self.redis:
            self.redis.stop()
        if self.pg:
            self.pg.close()

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()


# --- HTTP/1.1 over asyncio --------------------------------------------------------

class Connection:
    """One keep-alive connection; re-opened after the server closes it or a request fails."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.reader = self.writer = None
        self.opened = 0

    async def post(self, body, headers=()):
        if self.writer is None:
            self.reader, self.writer = await asyncio.open_connection(self.host, self.port)
            self.opened += 1
        head = ["POST /graphql HTTP/1.1", f"Host: {self.host}:{self.port}", "Content-Type: application/json",
                f"Content-Length: {len(body)}", *headers]
        self.writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        lines = (await self.reader.readuntil(b"\r\n\r\n")).decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ", 2)[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        answer = await self.reader.readexactly(int(fields.get("content-length", "0")))
        if fields.get("connection", "").lower() == "close":
            self.close()
        return status, answer

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None


def gql_body(query, variables=None):
    body = {"query": query}
    if variables is not None:
        body["variables"] = variables
    return json.dumps(body).encode()


def claims(jwt):
    part = jwt.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


# --- one round ---------------------------------------------------------------------

class Round:
    """The shared state of one round: accounts made so far, what succeeded, and the tallies."""

    def __init__(self, tag, mix, seed):
        self.tag = tag
        self.prefix = f"load-{tag}-"
        self.mix_names = list(mix)
        self.mix_weights = [mix[n] for n in self.mix_names]
        self.rng = random.Random(seed)
        self.accounts = []          # (email, id) of sign-ups that answered success
        self.signed_up = {}         # email -> id
        self.sessions = set()       # ids whose login or sign-up answered success
        self.tokens = []            # recent access tokens, for connections that have none yet
        self.latency = {n: [] for n in self.mix_names}
        self.failures = {}          # "op: what" -> count
        self.five_xx = 0
        self.serial = 0

    def fail(self, op, what):
        key = f"{op}: {what}"
        self.failures[key] = self.failures.get(key, 0) + 1

    def new_email(self):
        self.serial += 1
        return f"{self.prefix}{self.serial}@example.com"


ALREADY_SIGNED_UP = "you have already signed up. Please login"


async def call(conn, rnd, op, body, headers, timeout, allowed=()):
    """Sends one request; returns the decoded answer's data, or None after noting the failure. An error
    whose message is in `allowed` is returned as {"error": message} instead."""
    start = time.perf_counter()
    try:
        status, answer = await asyncio.wait_for(conn.post(body, headers), timeout)
    except asyncio.TimeoutError:
        conn.close()
        rnd.fail(op, "time-out")
        return None
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError) as e:
        conn.close()
        rnd.fail(op, f"transport: {type(e).__name__}")
        return None
    rnd.latency[op].append(time.perf_counter() - start)
    if status >= 500:
        rnd.five_xx += 1
    if status != 200:
        rnd.fail(op, f"status {status}")
        return None
    try:
        decoded = json.loads(answer)
    except ValueError:
        rnd.fail(op, "answer is not JSON")
        return None
    if decoded.get("errors"):
        message = decoded["errors"][0].get("message", "?")
        if message in allowed:
            return {"error": message}
        rnd.fail(op, message)
        return None
    return decoded.get("data") or {}


async def worker(host, port, rnd, deadline, timeout):
    conn = Connection(host, port)
    mine = None  # this connection's latest access token and its user
    loop = asyncio.get_running_loop()
    while loop.time() < deadline:
        op = rnd.rng.choices(rnd.mix_names, rnd.mix_weights)[0]
        if op == "login" and not rnd.accounts or op in ("token", "profile") and not (mine or rnd.tokens):
            op = "signup"
        if op == "signup":
            email = rnd.new_email()
            data = await call(conn, rnd, op, gql_body(SIGNUP, {"p": {"email": email, "password": PASSWORD,
                                                                      "confirmPassword": PASSWORD}}), (), timeout)
            got = data and data.get("signup")
            if data is None:
                continue
            if not got or got.get("message") != "Signed up successfully." or got["user"]["email"] != email:
                rnd.fail(op, "wrong answer")
                continue
            user_id = int(got["user"]["id"])
            rnd.signed_up[email] = user_id
            rnd.accounts.append((email, user_id))
            rnd.sessions.add(user_id)
            mine = (got["accessToken"], email)
        elif op == "login":
            email, user_id = rnd.rng.choice(rnd.accounts)
            data = await call(conn, rnd, op, gql_body(LOGIN, {"p": {"email": email, "password": PASSWORD}}), (),
                              timeout)
            if data is None:
                continue
            got = data.get("login")
            if not got or got.get("message") != "Logged in successfully" or int(got["user"]["id"]) != user_id:
                rnd.fail(op, "wrong answer")
                continue
            rnd.sessions.add(user_id)
            mine = (got["accessToken"], email)
        else:
            access, email = mine or rnd.rng.choice(rnd.tokens)
            data = await call(conn, rnd, op, gql_body(TOKEN if op == "token" else PROFILE),
                              (f"Authorization: Bearer {access}",), timeout)
            if data is None:
                continue
            got = data.get(op)
            user = got and (got["user"] if op == "token" else got)
            if not user or user["email"] != email or op == "token" and got.get("message") != "Token verified":
                rnd.fail(op, "wrong answer")
                continue
            continue
        rnd.tokens.append(mine)
        del rnd.tokens[:-500]
    conn.close()


async def same_address_pairs(host, port, rnd, pairs, timeout):
    """Pairs of sign-ups of one new address, each pair sent at the same moment on two connections.
    Returns {email: [answer, answer]}, an answer being the id, ALREADY_SIGNED_UP (the other sign-up had
    already stored the account, verified) or None (failed otherwise, and noted)."""
    conns = [Connection(host, port) for _ in range(2 * pairs)]
    emails = [f"{rnd.prefix}twice-{i}@example.com" for i in range(pairs)]  # the round's prefix: checked with it

    async def one(conn, email):
        body = gql_body(SIGNUP, {"p": {"email": email, "password": PASSWORD, "confirmPassword": PASSWORD}})
        data = await call(conn, rnd, "signup", body, (), timeout, allowed=(ALREADY_SIGNED_UP,))
        if data and data.get("error"):
            return data["error"]
        got = data and data.get("signup")
        return int(got["user"]["id"]) if got and got.get("message") == "Signed up successfully." else None

    answers = await asyncio.gather(*(one(conns[i], emails[i // 2]) for i in range(2 * pairs)))
    for c in conns:
        c.close()
    return {email: answers[2 * i:2 * i + 2] for i, email in enumerate(emails)}


def pair_ok(answers, row_id):
    """One row; at least one sign-up succeeded, each success with the row's id."""
    ids = [a for a in answers if isinstance(a, int)]
    return row_id is not None and ids and all(i == row_id for i in ids) and \
        all(isinstance(a, int) or a == ALREADY_SIGNED_UP for a in answers)


async def sample_rss(pids, samples, stop):
    while not stop.is_set():
        samples.append([rss_kib(p) for p in pids])
        try:
            await asyncio.wait_for(stop.wait(), 1.0)
        except asyncio.TimeoutError:
            pass


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


async def run_round(topo, tag, duration, connections, mix, timeout, pairs, seed):
    host, port = topo.url.split("//")[1].split(":")
    port = int(port)
    rnd = Round(tag, mix, seed)
    pids = topo.pids()
    before = [rss_kib(p) for p in pids]
    samples, stop = [], asyncio.Event()
    sampler = asyncio.create_task(sample_rss(pids, samples, stop))
    start = time.time()
    deadline = asyncio.get_running_loop().time() + duration
    await asyncio.gather(*(worker(host, port, rnd, deadline, timeout) for _ in range(connections)))
    elapsed = time.time() - start
    paired = Round(tag, mix, seed)  # counted apart from the timed requests
    twice = await same_address_pairs(host, port, paired, pairs, timeout) if pairs else {}
    rnd.five_xx += paired.five_xx
    for key, n in paired.failures.items():
        rnd.failures[key] = rnd.failures.get(key, 0) + n
    stop.set()
    await sampler
    await asyncio.sleep(1.0)
    after = [rss_kib(p) for p in pids]

    # No lost write.
    rows = topo.user_rows(rnd.prefix)
    lost_signups = sorted(e for e, i in rnd.signed_up.items() if rows.get(e) != i)
    values = topo.session_values(rnd.sessions)
    lost_sessions = sorted(i for i, v in values.items() if not v or str(claims(v).get("id")) != str(i)
                           or claims(v).get("token_type") != "refresh_token")
    twice_wrong = sorted(e for e, answers in twice.items() if not pair_ok(answers, rows.get(e)))
    both_succeeded = sum(1 for answers in twice.values() if all(isinstance(a, int) for a in answers))

    requests_done = sum(len(v) for v in rnd.latency.values())
    return {
        "tag": tag,
        "seconds": round(elapsed, 1),
        "connections": connections,
        "requests": requests_done,
        "requests_per_second": round(requests_done / elapsed, 1),
        "ops": {op: {"count": len(v), "p50_ms": round(1000 * percentile(v, 50), 1),
                     "p99_ms": round(1000 * percentile(v, 99), 1), "max_ms": round(1000 * max(v, default=0), 1)}
                for op, v in rnd.latency.items()},
        "five_xx": rnd.five_xx,
        "failures": rnd.failures,
        "signups": len(rnd.signed_up),
        "lost_signups": lost_signups[:20],
        "lost_signup_count": len(lost_signups),
        "sessions_checked": len(values),
        "lost_sessions": lost_sessions[:20],
        "lost_session_count": len(lost_sessions),
        "same_address_pairs": len(twice),
        "same_address_wrong": twice_wrong[:20],
        "same_address_both_succeeded": both_succeeded,
        "rss_mib": {"before": [round(k / 1024, 1) for k in before],
                    "peak": [round(max(s[i] for s in samples) / 1024, 1) for i in range(len(pids))] if samples else [],
                    "mean_during": [round(statistics.mean(s[i] for s in samples) / 1024, 1) for i in range(len(pids))]
                    if samples else [],
                    "after": [round(k / 1024, 1) for k in after]},
    }


def round_ok(r):
    return (r["five_xx"] == 0 and not r["failures"] and r["lost_signup_count"] == 0 and r["lost_session_count"] == 0
            and not r["same_address_wrong"])


def run(topo, duration=60, connections=200, runs=3, mix=None, timeout=30, pairs=50, max_growth_mib=8.0, seed=1,
        out=print):
    """Runs the rounds against a started Topology; returns the report (a dict with "ok").
    `max_growth_mib` None: memory is reported but not checked."""
    rounds = []
    for n in range(runs):
        tag = f"{uuid.uuid4().hex[:8]}"
        r = asyncio.run(run_round(topo, tag, duration, connections, mix or DEFAULT_MIX, timeout, pairs, seed + n))
        rounds.append(r)
        out(describe(n + 1, r))
    growth = None
    if len(rounds) >= 2:
        growth = [round(b - a, 1) for a, b in zip(rounds[-2]["rss_mib"]["after"], rounds[-1]["rss_mib"]["after"])]
        out(f"RSS after each round (MiB): {[r['rss_mib']['after'] for r in rounds]}; last round added {growth}")
    ok = all(round_ok(r) for r in rounds) and (growth is None or max_growth_mib is None or
                                               max(growth) <= max_growth_mib)
    out("OK" if ok else "FAILED")
    return {"ok": ok, "rounds": rounds, "rss_growth_last_round_mib": growth}


def describe(n, r):
    lines = [f"round {n}: {r['connections']} connections, {r['seconds']} s, {r['requests']} requests, "
             f"{r['requests_per_second']} req/s"]
    for op, s in r["ops"].items():
        lines.append(f"  {op:8} {s['count']:7} requests   p50 {s['p50_ms']:8.1f} ms   p99 {s['p99_ms']:8.1f} ms"
                     f"   max {s['max_ms']:8.1f} ms")
    lines.append(f"  5xx: {r['five_xx']}   failures: {r['failures'] or 'none'}")
    lines.append(f"  sign-ups answered success: {r['signups']}, missing from the database: {r['lost_signup_count']}"
                 f" {r['lost_signups'] or ''}")
    lines.append(f"  users with a successful login or sign-up: {r['sessions_checked']}, without their session entry: "
                 f"{r['lost_session_count']} {r['lost_sessions'] or ''}")
    lines.append(f"  same-address sign-up pairs: {r['same_address_pairs']} (both answered success: "
                 f"{r['same_address_both_succeeded']}), not one row with the answered id: "
                 f"{len(r['same_address_wrong'])} {r['same_address_wrong'] or ''}")
    rss = r["rss_mib"]
    lines.append(f"  RSS MiB per server: before {rss['before']}, peak {rss['peak']}, mean during {rss['mean_during']}, "
                 f"after {rss['after']}")
    return "\n".join(lines)


def default_cpus(first):
    """Two CPUs from `first` when the machine has four, else none (no pinning)."""
    cpus = sorted(os.sched_getaffinity(0))
    return f"{cpus[first]},{cpus[first + 1]}" if len(cpus) >= 4 else ""


def cpu_set(text):
    return {int(c) for c in text.split(",") if c} or None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--duration", type=float, default=60, help="seconds per round (default 60)")
    p.add_argument("--connections", type=int, default=200, help="concurrent keep-alive connections (default 200)")
    p.add_argument("--runs", type=int, default=3, help="rounds against the same servers (default 3)")
    p.add_argument("--instances", type=int, default=1, help="servers; more than one go behind nginx (default 1)")
    p.add_argument("--database", choices=["postgres", "sqlite"], default="postgres")
    p.add_argument("--mix", default=",".join(f"{k}={v}" for k, v in DEFAULT_MIX.items()),
                   help="weights of the operations (default %(default)s)")
    p.add_argument("--timeout", type=float, default=30, help="seconds before a request counts as hung (default 30)")
    p.add_argument("--pairs", type=int, default=50, help="same-address sign-up pairs per round (default 50)")
    p.add_argument("--max-growth-mib", type=float, default=8.0,
                   help="RSS the last round may add over the one before (default 8)")
    p.add_argument("--server-cpus", default=default_cpus(0), help="CPUs of the servers (default %(default)s)")
    p.add_argument("--peer-cpus", default=default_cpus(2),
                   help="CPUs of this client, PostgreSQL, Redis and nginx (default %(default)s)")
    p.add_argument("--json", help="also write the report to this file")
    args = p.parse_args()
    mix = {k: float(v) for k, v in (item.split("=") for item in args.mix.split(","))}
    with tempfile.TemporaryDirectory(prefix="keyvane-load-") as work:
        with Topology(work, instances=args.instances, database=args.database, server_cpus=cpu_set(args.server_cpus),
                      peer_cpus=cpu_set(args.peer_cpus)) as topo:
            print(f"servers {[s.url for s in topo.servers]}" + (f" behind nginx {topo.url}" if topo.nginx else "")
                  + f", {args.database}, Redis; binary {os.path.realpath(topo.servers[0].proc.args[0])}; "
                  f"server CPUs {args.server_cpus or 'all'}, client and peer CPUs {args.peer_cpus or 'all'}")
            report = run(topo, args.duration, args.connections, args.runs, mix, args.timeout, args.pairs,
                         args.max_growth_mib)
            if topo.nginx:
                report["upstream_requests"] = topo.nginx.upstream_counts()
                print(f"requests per upstream (nginx): {report['upstream_requests']}")
    if args.json:
        Path(args.json).write_text(json.dumps(report, indent=2))
    return 0 if report["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
