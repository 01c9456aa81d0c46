"""A real SMTP server for end-to-end tests: tests/support/smtp_sink.py run as a
child process, with what it received read back from its JSON-lines file.

    sink = MailSink(tmp_path)                 # AUTH offered over plain TCP (loopback)
    env = sink.server_env()                   # SMTP_HOST, SMTP_PORT, SENDER_EMAIL, SENDER_PASSWORD
    ...
    mail = sink.wait(1)[-1]                   # the server mails in the background
    link = sink.link_to("jane@example.com")
    sink.stop()
"""
import json
import re
import subprocess
import time
from pathlib import Path

SINK = Path(__file__).resolve().parent / "smtp_sink.py"
SENDER = "keyvane@example.com"
SENDER_PASSWORD = "sender-password"


class MailSink:
    """auth=False: a relay that offers no AUTH; implicit_tls=True: TLS from the first byte, with a
    throwaway CA in self.ca_file (the certificate names localhost and 127.0.0.1)."""

    def __init__(self, directory, auth=True, implicit_tls=False):
        Path(directory).mkdir(parents=True, exist_ok=True)
        self.file = Path(directory) / "mails.jsonl"
        self.ca_file = Path(directory) / "tls" / "ca.crt"
        args = ["--port", "0", "--jsonl", str(self.file)]
        if auth:
            args += ["--auth", f"{SENDER}:{SENDER_PASSWORD}", "--auth-over-plain"]
        if implicit_tls:
            args += ["--tls-dir", str(self.ca_file.parent), "--implicit-tls"]
        self.proc = subprocess.Popen(["/usr/bin/python3", str(SINK), *args], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("READY "), f"the SMTP sink did not start (python3-aiosmtpd?): {line!r}"
        self.port = int(line.split()[1])

    def server_env(self):
        """The settings that make a keyvane server mail through this sink."""
        return {"SMTP_HOST": "127.0.0.1", "SMTP_PORT": self.port, "SENDER_EMAIL": SENDER,
                "SENDER_PASSWORD": SENDER_PASSWORD}

    def records(self, kind):
        if not self.file.exists():
            return []
        records = [json.loads(line) for line in self.file.read_text().splitlines() if line.strip()]
        return [r for r in records if r["type"] == kind]

    def messages(self):
        return self.records("message")

    def wait(self, n, timeout=20):
        """The messages once there are at least `n`."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.messages()
            if len(got) >= n:
                return got
            time.sleep(0.05)
        raise AssertionError(f"expected {n} mails, got {self.messages()}")

    def connection(self, timeout=20):
        """The record of the first connection, written once the client has hung up (after its mail)."""
        deadline = time.time() + timeout
        while not self.records("connection"):
            if time.time() > deadline:
                raise AssertionError("the sink saw no connection end")
            time.sleep(0.05)
        return self.records("connection")[0]

    def only_before(self, address, n, timeout=20):
        """No mail but `n` others came before the one to `address`, queued last. For a server with
        MAIL_WORKERS=1, which sends mails in the order they were queued: once that one is here, no mail
        queued before it is still on its way. Gives the mails."""
        deadline = time.time() + timeout
        while not any(m["rcpt_tos"] == [address] for m in self.messages()):
            if time.time() > deadline:
                raise AssertionError(f"no mail to {address}: {self.messages()}")
            time.sleep(0.05)
        got = self.messages()
        assert len(got) == n + 1 and got[-1]["rcpt_tos"] == [address], [m["rcpt_tos"] for m in got]
        return got

    def link_to(self, address, index=-1):
        """The link of the latest (or index-th) mail to `address`."""
        mails = [m for m in self.messages() if m["rcpt_tos"] == [address]]
        assert mails, f"no mail to {address}: {self.messages()}"
        m = re.search(r'<a href="([^"]+)">', mails[index]["body"])
        assert m, mails[index]["body"]
        return m.group(1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
