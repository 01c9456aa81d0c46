#!/usr/bin/python3
"""Password guessing against the real binary with the default settings: one attacker (one client
address) hammers one account with wrong passwords on several connections for a fixed time. Prints the
password checks the attacker got (answers "invalid password"; a refused attempt runs no check) per
second, and the same with RATE_LIMITS=off for comparison.

    bench/abuse/guessing.py                      # 60 s each, 8 connections
    bench/abuse/guessing.py --duration 20 --connections 4
    KEYVANE_BINARY=build-x/keyvane bench/abuse/guessing.py

The long-run figure (a day) is build/bench/ratelimit/guessing_day, on a simulated clock.
"""
import argparse
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))

from keyvane import KeyvaneServer  # noqa: E402

LOGIN = "mutation ($p: LoginInput!) { login(params: $p) { message } }"
SIGNUP = "mutation ($p: SignUpInput!) { signup(params: $p) { message } }"


def attack(url, email, duration, connections):
    counts = {"checks": 0, "refused": 0, "other": 0}
    lock = threading.Lock()
    deadline = time.time() + duration

    def worker():
        s = requests.Session()
        while time.time() < deadline:
            r = s.post(url + "/graphql", json={"query": LOGIN, "variables": {"p": {"email": email, "password": "guess"}}},
                       timeout=30)
            errors = r.json().get("errors") or [{}]
            kind = {"invalid password": "checks"}.get(errors[0].get("message"), None)
            if kind is None:
                kind = "refused" if errors[0].get("extensions", {}).get("code") == "RATE_LIMITED" else "other"
            with lock:
                counts[kind] += 1

    threads = [threading.Thread(target=worker) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return counts


def run(env, duration, connections, label):
    with tempfile.TemporaryDirectory() as work:
        srv = KeyvaneServer(Path(work), env={"DISABLE_EMAIL_VERICATION": "true", **env}).start()
        try:
            email = "victim@example.com"
            requests.post(srv.url + "/graphql", json={"query": SIGNUP, "variables": {"p": {
                "email": email, "password": "the real one", "confirmPassword": "the real one"}}}, timeout=30)
            counts = attack(srv.url, email, duration, connections)
        finally:
            srv.stop()
    print(f"{label:>16}: {counts['checks']} password checks in {duration} s = {counts['checks'] / duration:.3f}/s "
          f"({counts['refused']} refused, {counts['other']} other answers)")
    return counts


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--duration", type=float, default=60)
    p.add_argument("--connections", type=int, default=8)
    a = p.parse_args()
    run({}, a.duration, a.connections, "default limits")
    run({"RATE_LIMITS": "off"}, a.duration, a.connections, "RATE_LIMITS=off")


if __name__ == "__main__":
    main()
