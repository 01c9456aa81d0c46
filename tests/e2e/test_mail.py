"""Mail to real SMTP servers (tests/support/smtp_sink.py) in the ways an operator
connects one: a local relay without AUTH, implicit TLS on the submission port of
a provider, and a mail server whose port is missing.
"""
import email.utils
import re
import time

import pytest
import requests

from accounts import TIMESTAMP
from helpers import data_of
from keyvane import ADMIN_SECRET
from mail_sink import SENDER, SENDER_PASSWORD, MailSink
from private_services import wait_until

SIGNUP = "mutation ($p: SignUpInput!) { signup(params: $p) { message accessToken } }"
MAIL_SENT = "Verification email has been sent. Please check your inbox"
METRICS_TOKEN = "metrics-token"


def sign_up(srv, address):
    r = srv.gql(SIGNUP, {"p": {"email": address, "password": "correct horse", "confirmPassword": "correct horse"}})
    assert data_of(r, "signup")["message"] == MAIL_SENT, r.text


def delivered(srv, address, wait=20):
    """The `delivered` of the address's stored request, once the mail was tried (not null)."""
    deadline = time.time() + wait
    while True:
        r = srv.gql("{ verificationRequests { email delivered } }", headers={"x-keyvane-admin-secret": ADMIN_SECRET})
        value = [v["delivered"] for v in data_of(r, "verificationRequests") if v["email"] == address][0]
        if value is not None or time.time() > deadline:
            return value
        time.sleep(0.05)


def metric(srv, name):
    r = requests.get(srv.url + "/metrics", headers={"Authorization": f"Bearer {METRICS_TOKEN}"}, timeout=10)
    m = re.search(rf"^{name} (\S+)$", r.text, re.M)
    return float(m.group(1)) if m else 0.0


def test_a_relay_without_auth_gets_a_complete_mail(keyvane, tmp_path):
    relay = MailSink(tmp_path / "relay", auth=False)
    try:
        # A host and a sender are enough: email verification comes on without a password.
        srv = keyvane(env={"SMTP_HOST": "127.0.0.1", "SMTP_PORT": relay.port, "SENDER_EMAIL": SENDER,
                           "SMTP_SECURITY": "none"})
        before = time.time()
        sign_up(srv, "ada@example.com")
        mail = relay.wait(1)[0]
        headers = dict(mail["headers"])
        assert mail["rcpt_tos"] == ["ada@example.com"] and mail["mail_from"] == SENDER
        assert headers["From"] == f'"Keyvane" <{SENDER}>'
        assert abs(email.utils.parsedate_to_datetime(headers["Date"]).timestamp() - before) < 60, headers["Date"]
        assert re.fullmatch(r"<[0-9a-f]{32}@example\.com>", headers["Message-ID"]), headers["Message-ID"]
        assert headers["Content-Type"].startswith("multipart/alternative; boundary=")
        assert mail["parts"] == ["text/plain", "text/html"]
        link = relay.link_to("ada@example.com")
        assert link.startswith(f"{srv.url}/verify_email?token=")
        assert mail["text"] == ("Please verify your email by clicking on the link below\r\n\r\n"
                                f"Click here to verify: {link}\r\n")
        # No AUTH was tried, and EHLO named the server's own host.
        connection = relay.connection()
        assert "AUTH" not in connection["commands"], connection
        assert connection["hello"] == "[127.0.0.1]"
        assert delivered(srv, "ada@example.com") is True
        # The link works.
        assert requests.get(link, allow_redirects=False, timeout=10).status_code == 307
        assert srv.gql("{ meta { version } }").status_code == 200
    finally:
        relay.stop()


@pytest.mark.parametrize("trust", ["ca", "skip verify", "unknown ca"])
def test_implicit_tls(keyvane, tmp_path, trust):
    relay = MailSink(tmp_path / "relay", implicit_tls=True)
    try:
        env = {"SMTP_HOST": "localhost", "SMTP_PORT": relay.port, "SENDER_EMAIL": SENDER,
               "SENDER_PASSWORD": SENDER_PASSWORD, "SMTP_SECURITY": "tls", "SENDER_NAME": "Acme Login",
               "METRICS_TOKEN": METRICS_TOKEN}
        if trust == "ca":
            env["SMTP_CA_FILE"] = relay.ca_file
        if trust == "skip verify":
            env["SMTP_INSECURE_SKIP_VERIFY"] = "true"
        srv = keyvane(env=env)
        warning = "WARNING: SMTP_INSECURE_SKIP_VERIFY is true"
        assert (warning in srv.stderr()) == (trust == "skip verify"), srv.stderr()
        sign_up(srv, "ada@example.com")
        if trust == "unknown ca":
            # Not delivered: logged once with the reason, and counted.
            wait_until(lambda: "smtp error:" in srv.stderr(), 20, "the smtp error line")
            time.sleep(0.3)  # and no second line
            lines = re.findall("^" + TIMESTAMP + "smtp error: (.*)$", srv.stderr(), re.M)
            assert len(lines) == 1 and "certificate" in lines[0], srv.stderr()
            wait_until(lambda: metric(srv, "keyvane_mail_failed_total") == 1, 10, "the failed mail counted")
            assert relay.messages() == []
            # The administrator sees it.
            assert delivered(srv, "ada@example.com") is False
        else:
            mail = relay.wait(1)[0]
            assert mail["tls"] and mail["auth_login"] == SENDER
            assert dict(mail["headers"])["From"] == f'"Acme Login" <{SENDER}>'
            assert "STARTTLS" not in relay.connection()["commands"]
            # Counted once the server has the relay's answer, after the relay has stored the mail.
            wait_until(lambda: metric(srv, "keyvane_mail_sent_total") == 1, 10, "the mail counted")
        assert srv.gql("{ meta { version } }").status_code == 200
    finally:
        relay.stop()


@pytest.mark.parametrize("port,message", [
    (None, "SMTP_PORT is required with SMTP_HOST (587 for starttls, 465 for tls, 25 for a relay)"),
    ("", "SMTP_PORT is required with SMTP_HOST (587 for starttls, 465 for tls, 25 for a relay)"),
    ("smtp", 'SMTP_PORT is not a port number (1 to 65535): "smtp"'),
    ("70000", 'SMTP_PORT is not a port number (1 to 65535): "70000"'),
])
def test_a_mail_server_without_a_usable_port_stops_start_up(run_keyvane, port, message):
    r = run_keyvane(env={"SMTP_HOST": "smtp.example.com", "SMTP_PORT": port, "SENDER_EMAIL": SENDER,
                         "SENDER_PASSWORD": SENDER_PASSWORD, "PORT": 0})
    assert r.returncode == 2, r.stderr
    assert re.search("^" + TIMESTAMP + re.escape(message) + "$", r.stderr, re.M), r.stderr
