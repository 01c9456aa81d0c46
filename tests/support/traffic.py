"""Background traffic for the fault tests: threads that log in and read the
profile in a loop while a peer is stopped, frozen or brought back, each call
noted with when it started and ended and what it came to."""
import collections
import threading
import time

import requests

from accounts import error_message, login, profile
from private_services import wait_until

# One call. `answer` is the operation's data (None when it failed), `error` the
# message of its first error, `status` the HTTP status. A request that got no
# answer at all (past `timeout`, or a broken connection) has status None and
# error "request failed: ...".
Call = collections.namedtuple("Call", "op start end answer error status")


class Traffic:
    """`with Traffic(url, email) as traffic:` runs `threads` threads until the block ends;
    `traffic.calls` is every Call made. Leaving the block fails when a thread is still
    waiting for an answer after `join_seconds`."""

    def __init__(self, url, email, threads=4, timeout=60, join_seconds=120):
        self.url, self.email, self.timeout, self.join_seconds = url, email, timeout, join_seconds
        self.calls = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]

    def _call(self, op, fn):
        start = time.time()
        try:
            answer, r = fn()
            call = Call(op, start, time.time(), answer, error_message(r), r.status_code)
        except requests.RequestException as e:
            call = Call(op, start, time.time(), None, f"request failed: {e}", None)
        with self.lock:
            self.calls.append(call)
        return call

    def _run(self):
        while not self.stop.is_set():
            auth = self._call("login", lambda: login(self.url, self.email, timeout=self.timeout)).answer
            if auth:
                self._call("profile", lambda: profile(self.url, auth["accessToken"], timeout=self.timeout))

    def wait_for(self, what, check=lambda call: True, timeout=30):
        """Waits until a call that `check` holds for has ended; returns it."""
        def ended():
            with self.lock:
                return next((c for c in self.calls if check(c)), None)
        return wait_until(ended, timeout, what)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(self.join_seconds)
            assert not t.is_alive(), "a request never came back"
