#!/usr/bin/python3
"""A real SMTP server for tests (aiosmtpd), keeping every mail it receives.

Run it with the Debian python (/usr/bin/python3, which has python3-aiosmtpd):

    smtp_sink.py --port 0 --jsonl mails.jsonl                      # plain, no AUTH
    smtp_sink.py --tls-dir tls --auth user@x.test:secret --out-dir mails
    smtp_sink.py --auth u:p --auth-over-plain --jsonl mails.jsonl  # AUTH without TLS

Once listening it prints one line "READY <port>" on standard output (and
writes the port to --port-file when given); SIGTERM or SIGINT stop it.

Options:
  --host H             address to listen on (default 127.0.0.1)
  --port N             port; 0 picks a free one (default 0)
  --tls-cert/--tls-key offer STARTTLS with this certificate and key
  --tls-dir D          offer STARTTLS with a throwaway CA made in D: D/ca.crt
                       (give it to the client), D/server.crt, D/server.key;
                       the certificate names localhost, 127.0.0.1 and ::1
  --implicit-tls       speak TLS from the first byte (as on port 465) with that
                       certificate, instead of offering STARTTLS
  --auth USER:PASSWORD offer AUTH (PLAIN, LOGIN) and accept only this login
  --auth-over-plain    offer AUTH before STARTTLS too (default: only over TLS)
  --require-auth       refuse MAIL before a successful AUTH
  --smtputf8           offer SMTPUTF8
  --no-ehlo            refuse EHLO (502), so that clients fall back to HELO
  --jsonl FILE         append one JSON object per line for each record
  --out-dir D          write each record as files under D (for readers
                       without a JSON library)

Records, in the order they happen:
  a message (when DATA completes):
    {"type": "message", "mail_from", "mail_options", "rcpt_tos", "rcpt_options",
     "data" (the raw message as received, dot-stuffing undone, decoded as UTF-8
     with U+FFFD for bad bytes), "data_b64" (the same bytes, base64),
     "headers" ([[name, value]...] unfolded, in order), "body" (the body with
     its Content-Transfer-Encoding undone, as UTF-8; of a multipart message,
     its text/html part), "text" (the text/plain part of a multipart message,
     else null), "parts" (the content types of its parts, [] for one part),
     "tls", "auth_login"}
    --out-dir: D/message-NNNN/{mail_from, rcpt_tos (one a line), data, headers
     ("Name: value" a line), body, text, parts (one a line), meta.json}
  a connection (when it closes):
    {"type": "connection", "commands" (the verbs the client sent, in order:
     "EHLO", "STARTTLS", "AUTH", ...), "hello" (the name given with the
     latest EHLO or HELO), "tls", "auth_login"}
    --out-dir: D/connection-NNNN/{commands (one a line), hello, meta.json}
Directories appear whole (written under a temporary name, then renamed).
"""

import argparse
import asyncio
import base64
import functools
import json
import os
import quopri
import re
import signal
import ssl
import subprocess
import sys

from aiosmtpd.smtp import SMTP, AuthResult

VERBS = ("HELO", "EHLO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "RSET", "NOOP", "QUIT", "VRFY",
         "HELP", "EXPN")


def make_test_tls(directory):
    """Writes a throwaway CA and a server certificate for the loopback names."""
    os.makedirs(directory, exist_ok=True)
    ca_key, ca_crt = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.crt")
    key, csr, crt = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.crt"))
    ext = os.path.join(directory, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=keyvane-test-smtp-ca",
        "-keyout", ca_key, "-out", ca_crt)
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", key, "-out", csr)
    run("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
        "-extfile", ext, "-out", crt)
    return crt, key


def split_message(raw):
    """The unfolded header fields and the body of a raw message."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        head, sep, body = raw.partition(b"\n\n")
    headers = []
    for line in head.splitlines():
        if line[:1] in (b" ", b"\t") and headers:
            headers[-1][1] += b" " + line.strip()
        elif b":" in line:
            name, _, value = line.partition(b":")
            headers.append([name, value.strip()])
    return [[n.decode("utf-8", "replace"), v.decode("utf-8", "replace")] for n, v in headers], body


def decode_body(headers, body):
    encoding = next((v.strip().lower() for n, v in headers if n.lower() == "content-transfer-encoding"), "")
    if encoding == "quoted-printable":
        return quopri.decodestring(body)
    if encoding == "base64":
        return base64.b64decode(body)
    return body


def parts_of(headers, body):
    """The parts of a multipart body (one level) as (headers, decoded body); [] for a single part."""
    ctype = next((v for n, v in headers if n.lower() == "content-type"), "")
    m = re.search(r'boundary="?([^";]+)"?', ctype)
    if not ctype.lower().startswith("multipart/") or not m:
        return []
    parts = []
    for chunk in body.split(b"--" + m.group(1).encode())[1:]:
        if chunk.startswith(b"--"):
            break  # the closing boundary
        chunk = chunk.removeprefix(b"\r\n").removesuffix(b"\r\n")
        part_headers, part_body = split_message(chunk)
        parts.append((part_headers, decode_body(part_headers, part_body)))
    return parts


def content_type(headers):
    value = next((v for n, v in headers if n.lower() == "content-type"), "")
    return value.split(";")[0].strip().lower()


class Recorder:
    def __init__(self, jsonl, out_dir):
        self.jsonl = jsonl
        self.out_dir = out_dir
        self.count = {"message": 0, "connection": 0}
        if out_dir:
            os.makedirs(out_dir, exist_ok=True)

    def write(self, record, files):
        kind = record["type"]
        self.count[kind] += 1
        if self.jsonl:
            with open(self.jsonl, "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
        if self.out_dir:
            name = f"{kind}-{self.count[kind]:04d}"
            tmp = os.path.join(self.out_dir, "." + name + ".tmp")
            os.makedirs(tmp)
            files["meta.json"] = json.dumps(record, ensure_ascii=False).encode()
            for file_name, content in files.items():
                with open(os.path.join(tmp, file_name), "wb") as f:
                    f.write(content)
            os.rename(tmp, os.path.join(self.out_dir, name))


class Handler:
    def __init__(self, recorder, require_auth, offer_auth, refuse_ehlo):
        self.recorder = recorder
        self.require_auth = require_auth
        self.offer_auth = offer_auth
        self.refuse_ehlo = refuse_ehlo

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        if self.refuse_ehlo:
            session.extended_smtp = False
            return ["502 5.5.1 EHLO not implemented"]
        session.host_name = hostname
        if not self.offer_auth:
            responses = [r for r in responses if not r[4:].startswith("AUTH")]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.require_auth and not session.authenticated:
            return "530 5.7.0 Authentication required"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        headers, body = split_message(raw)
        parts = parts_of(headers, body)
        html = next((b for h, b in parts if content_type(h) == "text/html"), None)
        text = next((b for h, b in parts if content_type(h) == "text/plain"), None)
        decoded = html if html is not None else decode_body(headers, body)
        record = {
            "type": "message",
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "rcpt_options": envelope.rcpt_options,
            "data": raw.decode("utf-8", "replace"),
            "data_b64": base64.b64encode(raw).decode(),
            "headers": headers,
            "body": decoded.decode("utf-8", "replace"),
            "text": None if text is None else text.decode("utf-8", "replace"),
            "parts": [content_type(h) for h, _ in parts],
            "tls": server.transport_is_tls(),
            "auth_login": server.current_login(),
        }
        self.recorder.write(record, {
            "mail_from": (envelope.mail_from or "").encode(),
            "rcpt_tos": "".join(r + "\n" for r in envelope.rcpt_tos).encode(),
            "data": raw,
            "headers": "".join(f"{n}: {v}\n" for n, v in headers).encode(),
            "body": decoded,
            "text": text or b"",
            "parts": "".join(content_type(h) + "\n" for h, _ in parts).encode(),
        })
        return "250 Message accepted for delivery"


class RecordingSMTP(SMTP):
    """Notes the verbs of one connection and records them when it closes."""

    def __init__(self, handler, recorder, **kwargs):
        super().__init__(handler, **kwargs)
        self._recorder = recorder
        self._commands = []
        self._hello = ""
        self._recorded = False
        self._was_tls = False
        self._login = None
        for verb, method in list(self._smtp_methods.items()):
            self._smtp_methods[verb] = self._noting(verb, method)

    def _noting(self, verb, method):
        @functools.wraps(method)
        async def noted(arg):
            self._commands.append(verb if verb in VERBS else verb.upper())
            if verb in ("EHLO", "HELO"):
                self._hello = arg
            return await method(arg)
        for attr in ("__smtp_syntax__", "__smtp_syntax_extended__", "__smtp_syntax_when__"):
            if hasattr(method, attr):
                setattr(noted, attr, getattr(method, attr))
        return noted

    def transport_is_tls(self):
        try:
            implicit = self.transport is not None and self.transport.get_extra_info("ssl_object") is not None
        except AttributeError:  # a TLS transport already torn down
            implicit = False
        self._was_tls = self._was_tls or self._tls_protocol is not None or implicit
        return self._was_tls

    def current_login(self):
        data = getattr(self.session, "auth_data", None) if self.session else None
        login = getattr(data, "login", None)
        if login is not None:
            self._login = login.decode("utf-8", "replace") if isinstance(login, bytes) else str(login)
        return self._login

    def connection_lost(self, error):
        if not self._recorded:
            self._recorded = True
            self.transport_is_tls()
            self.current_login()
            record = {"type": "connection", "commands": self._commands, "hello": self._hello,
                      "tls": self._was_tls, "auth_login": self._login}
            self._recorder.write(record, {"commands": "".join(c + "\n" for c in self._commands).encode(),
                                          "hello": self._hello.encode()})
        super().connection_lost(error)


def authenticator_for(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (auth_data.login.decode("utf-8", "replace") == user and
              auth_data.password.decode("utf-8", "replace") == password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data)
    return authenticate


def main():
    p = argparse.ArgumentParser(description="SMTP sink for tests")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--tls-dir")
    p.add_argument("--implicit-tls", action="store_true")
    p.add_argument("--auth")
    p.add_argument("--auth-over-plain", action="store_true")
    p.add_argument("--require-auth", action="store_true")
    p.add_argument("--smtputf8", action="store_true")
    p.add_argument("--no-ehlo", action="store_true")
    p.add_argument("--jsonl")
    p.add_argument("--out-dir")
    args = p.parse_args()
    if not args.jsonl and not args.out_dir:
        p.error("give --jsonl or --out-dir")

    tls_context = None
    cert, key = args.tls_cert, args.tls_key
    if args.tls_dir:
        cert, key = make_test_tls(args.tls_dir)
    if cert:
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(cert, key)

    implicit = tls_context if args.implicit_tls else None
    if implicit:
        tls_context = None  # no STARTTLS on a connection that is TLS already
    kwargs = {"hostname": "sink.test", "enable_SMTPUTF8": args.smtputf8, "tls_context": tls_context,
              "auth_require_tls": not (args.auth_over_plain or implicit), "auth_required": args.require_auth}
    if args.auth:
        user, _, password = args.auth.partition(":")
        kwargs["authenticator"] = authenticator_for(user, password)

    recorder = Recorder(args.jsonl, args.out_dir)
    handler = Handler(recorder, args.require_auth, offer_auth=bool(args.auth), refuse_ehlo=args.no_ehlo)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: RecordingSMTP(handler, recorder, loop=loop, **kwargs), host=args.host, port=args.port, ssl=implicit))
    port = server.sockets[0].getsockname()[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(f"{port}\n")
        os.rename(args.port_file + ".tmp", args.port_file)
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    print(f"READY {port}", flush=True)
    loop.run_until_complete(stop)
    server.close()
    loop.run_until_complete(server.wait_closed())


if __name__ == "__main__":
    sys.exit(main())
