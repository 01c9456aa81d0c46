"""The orderly stop on SIGTERM/SIGINT: requests in flight get their whole
answer, new connections are refused, the mail queue is worked off within
SHUTDOWN_GRACE_SECONDS (what is left is logged), the exit status is 0; a second
signal ends the process at once."""
import json
import os
import signal
import socket
import time

from accounts import LOGIN, PASSWORD, new_address, signup
from keyvane import KeyvaneServer
from private_services import PrivateRedis, SmtpSink, accepted, wait_until
from rawhttp import RawConnection, graphql_request

REPORT = os.environ.get("KEYVANE_SHUTDOWN_REPORT")  # a file to note the measured times in


def note(text):
    if REPORT:
        with open(REPORT, "a") as f:
            f.write(text + "\n")


def refused(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return False
    except ConnectionRefusedError:
        return True


def test_sigterm_finishes_fifty_logins_in_flight_and_refuses_new_connections(keyvane):
    srv = keyvane(env={"RATE_LIMITS": "off"})  # fifty logins from one address
    email = new_address("drain")
    auth, r = signup(srv.url, email)
    assert auth, r.text
    # Fifty connections, each with its login sent before the signal: bcrypt keeps them in flight.
    conns = [RawConnection(srv.port) for _ in range(50)]
    login_bytes = graphql_request(LOGIN, {"p": {"email": email, "password": PASSWORD}})
    for c in conns:
        c.send(login_bytes)
    ports = {c.sock.getsockname()[1] for c in conns}
    wait_until(lambda: accepted(srv.proc.pid, ports) == 50, 10, "the fifty connections accepted")
    sent_at = time.time()
    srv.proc.send_signal(signal.SIGTERM)
    wait_until(lambda: refused(srv.port), 2, "new connections refused")
    refused_after = time.time() - sent_at
    answers = []
    for c in conns:
        status, headers, body = c.read_response()
        answers.append((status, headers.get("connection"), json.loads(body)["data"]["login"]["accessToken"] != ""))
        assert c.closed_by_peer()
        c.close()
    code = srv.proc.wait(30)
    took = time.time() - sent_at
    # Each answered in full. "Connection: close" marks an answer given after the shutdown had begun;
    # on a busy machine the first logins may finish before the signal, and their connection is then
    # an idle keep-alive that the shutdown closes (closed_by_peer above).
    assert [(status, ok) for status, _, ok in answers] == [(200, True)] * 50, answers
    assert {conn for _, conn, _ in answers} <= {"close", None}, answers
    assert any(conn == "close" for _, conn, _ in answers), answers
    assert code == 0, srv.stderr()
    assert "Shutdown complete" in srv.stderr()
    note(f"SIGTERM with 50 logins in flight: refused new connections after "
         f"{refused_after:.3f}s, exit 0 after {took:.3f}s")


def test_readyz_in_flight_at_sigterm_answers_503_draining(keyvane, tmp_path):
    with PrivateRedis(tmp_path / "redis") as redis:
        srv = keyvane(env={"REDIS_URL": redis.url})
        redis.freeze()  # the check waits its full 2 s
        try:
            c = RawConnection(srv.port, timeout=10)
            c.send(b"GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            wait_until(lambda: accepted(srv.proc.pid, {c.sock.getsockname()[1]}) == 1, 10,
                       "the readiness request accepted")
            srv.proc.send_signal(signal.SIGTERM)
            status, headers, body = c.read_response()
        finally:
            redis.thaw()
        assert status == 503 and json.loads(body)["checks"]["server"] == "draining", body
        assert headers.get("connection", "").lower() == "close"
        assert srv.proc.wait(10) == 0


def test_the_mail_queue_is_delivered_before_exit(keyvane, tmp_path):
    with SmtpSink(tmp_path / "smtp") as smtp:
        srv = keyvane(env={**smtp.env(), "RATE_LIMITS": "off"})
        addresses = [new_address("mailq") for _ in range(5)]
        for a in addresses:
            auth, r = signup(srv.url, a)
            assert "Verification email has been sent" in r.text, r.text
        srv.proc.send_signal(signal.SIGTERM)
        assert srv.proc.wait(30) == 0
        assert "Shutdown: mail queue delivered" in srv.stderr()
        got = {rcpt for m in smtp.messages() for rcpt in m["rcpt_tos"]}
        assert set(addresses) <= got


def test_mail_left_at_the_deadline_is_logged_and_a_second_signal_stops_at_once(keyvane, tmp_path):
    with SmtpSink(tmp_path / "smtp") as smtp:
        # Grace 2 s: the mails to a frozen mail server are still waiting then.
        srv = keyvane(env={**smtp.env(), "SHUTDOWN_GRACE_SECONDS": 2, "MAIL_WORKERS": 1})
        os.kill(smtp.proc.pid, signal.SIGSTOP)
        again = None
        try:
            for _ in range(3):
                signup(srv.url, new_address("stuck-mail"))
            start = time.time()
            srv.proc.send_signal(signal.SIGTERM)
            assert srv.proc.wait(15) == 0
            took = time.time() - start
            assert 1.5 < took < 5, took
            assert "Shutdown: 3 mails were not delivered within the grace period" in srv.stderr(), srv.stderr()

            # Started by hand: the fixture takes any status but 0 for a crash.
            again = KeyvaneServer(tmp_path / "again", env={**smtp.env(), "SHUTDOWN_GRACE_SECONDS": 20,
                                                           "MAIL_WORKERS": 1}).start()
            signup(again.url, new_address("stuck-mail"))
            again.proc.send_signal(signal.SIGINT)
            wait_until(lambda: "Received SIGINT: shutting down" in again.stderr(), 10, "the shutdown begun")
            time.sleep(0.5)
            assert again.proc.poll() is None  # waiting for the mail, up to 20 s
            start = time.time()
            again.proc.send_signal(signal.SIGTERM)
            assert again.proc.wait(5) == 128 + signal.SIGTERM
            assert time.time() - start < 1
            assert "Received a second signal: stopping now" in again.stderr()
        finally:
            if again:
                again.stop(check=False)
            os.kill(smtp.proc.pid, signal.SIGCONT)
