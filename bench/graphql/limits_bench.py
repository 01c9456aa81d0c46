#!/usr/bin/python3
"""Cost of the one-request worst cases against the real binary.

Each case runs against a fresh server (so that its peak memory is its own):
the request is sent, then the server's CPU time, peak resident memory (VmHWM)
and resident memory afterwards (VmRSS) are read from /proc, and a small query
checks that the server still answers.

    /usr/bin/python3 bench/graphql/limits_bench.py                  # build/keyvane
    KEYVANE_BINARY=/path/to/keyvane /usr/bin/python3 bench/graphql/limits_bench.py [case ...]

Cases: introspection_doubling, fragments_5000, repeats_131000, login_aliases_1000,
login_aliases_1000_variables, queries_20x7_6mib. TIMEOUT (seconds, default 600) bounds one request.
"""
import json
import os
import sys
import tempfile
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
from keyvane import KeyvaneServer  # noqa: E402

TIMEOUT = float(os.environ.get("TIMEOUT", "600"))
PAGE = os.sysconf("SC_PAGE_SIZE")
TICKS = os.sysconf("SC_CLK_TCK")


def introspection_doubling():
    """About 1.5 KB: each fragment level selects the one below twice through
    aliases, so the answer doubles per level."""
    levels = int(os.environ.get("DOUBLING_LEVELS", "14"))
    q = "{ __schema { types { ...T%d } } }" % levels
    q += " fragment T0 on __Type { name kind }"
    for i in range(1, levels + 1):
        q += (" fragment T%d on __Type { name a: fields { type { ...T%d } } b: ofType { ...T%d } c: ofType { ...T%d } }"
              % (i, i - 1, i - 1, i - 1))
    return [q]


def fragments_5000():
    n = 5000
    q = "{ " + " ".join("...F%d" % i for i in range(n)) + " }"
    q += "".join(" fragment F%d on Query { meta { version } }" % i for i in range(n))
    return [q]


def repeats_131000():
    return ["{ meta { " + "version " * 131000 + "} }"]


def login_aliases_1000():
    fields = " ".join('l%d: login(params: {email: "bench@example.com", password: "wrong-password"}) { message }' % i
                      for i in range(1000))
    return ["mutation { " + fields + " }"]


def login_aliases_1000_variables():
    """The same with the arguments in a variable, which keeps it under the token limit."""
    fields = " ".join("l%d: login(params: $p) { message }" % i for i in range(1000))
    return ["mutation ($p: LoginInput!) { " + fields + " }"]


def queries_20x7_6mib():
    size = int(7.6 * 1024 * 1024)
    out = []
    for i in range(20):
        pad = "# " + ("x" * (size - 40)) + "\n"
        out.append(pad + "query Q%d { meta { version } }" % i)
    return out


CASES = {
    "introspection_doubling": introspection_doubling,
    "fragments_5000": fragments_5000,
    "repeats_131000": repeats_131000,
    "login_aliases_1000": login_aliases_1000,
    "login_aliases_1000_variables": login_aliases_1000_variables,
    "queries_20x7_6mib": queries_20x7_6mib,
}


def proc_status(pid):
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = line.partition(":")
        if k in ("VmHWM", "VmRSS"):
            out[k] = int(v.split()[0]) * 1024
    return out


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def run_case(name, workdir):
    srv = KeyvaneServer(Path(workdir) / name, env={"ENV": "development"})
    srv.start()
    try:
        pid = srv.proc.pid
        if name.startswith("login_aliases"):
            srv.gql('mutation { signup(params: {email: "bench@example.com", password: "right-password", '
                    'confirmPassword: "right-password"}) { message } }')
        queries = CASES[name]()
        base = proc_status(pid)
        cpu0 = cpu_seconds(pid)
        t0 = time.monotonic()
        answers = []
        for q in queries:
            try:
                body = {"query": q}
                if name == "login_aliases_1000_variables":
                    body["variables"] = {"p": {"email": "bench@example.com", "password": "wrong-password"}}
                r = requests.post(srv.url + "/graphql", data=json.dumps(body),
                                  headers={"Content-Type": "application/json"}, timeout=TIMEOUT)
                answers.append((r.status_code, len(r.content), r.content[:160].decode(errors="replace")))
            except requests.RequestException as e:
                answers.append((None, 0, type(e).__name__))
        wall = time.monotonic() - t0
        cpu = cpu_seconds(pid) - cpu0
        st = proc_status(pid)
        t1 = time.monotonic()
        try:
            nxt = requests.post(srv.url + "/graphql", json={"query": "{ meta { version } }"}, timeout=TIMEOUT)
            follow = "%d in %.3f s" % (nxt.status_code, time.monotonic() - t1)
        except requests.RequestException as e:
            follow = type(e).__name__
        return {
            "case": name,
            "query_bytes": sum(len(q) for q in queries),
            "wall_s": round(wall, 3),
            "server_cpu_s": round(cpu, 3),
            "peak_rss_mib": round(st["VmHWM"] / 2**20, 1),
            "rss_before_mib": round(base["VmRSS"] / 2**20, 1),
            "rss_after_mib": round(st["VmRSS"] / 2**20, 1),
            "answer": answers[-1],
            "answer_bytes_max": max(a[1] for a in answers),
            "next_request": follow,
        }
    finally:
        srv.stop()


def main():
    names = sys.argv[1:] or list(CASES)
    with tempfile.TemporaryDirectory() as workdir:
        for name in names:
            result = run_case(name, workdir)
            print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
