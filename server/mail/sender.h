// The mail sender: composes a MIME message and hands it to the one SMTP server
// of the settings (SMTP_HOST, SMTP_PORT), one connection per mail.
//
//   mail::Sender sender = mail::NewSender(constants::SENDER_EMAIL, constants::SENDER_PASSWORD);
//   std::string message = sender.WriteAlternative({to}, subject, text, html);
//   base::Status sent = sender.SendMail({to}, subject, message);
//
// Thread safety: a Sender holds no connection and no other state; any number
// of mails may be under way at once, each on its own connection. The settings
// are read at the moment of sending.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keyvane::mail {

struct Sender {
  // The sender's address: SMTP login name, envelope sender and From header.
  std::string User;
  // The SMTP login password. Sent only over TLS or to a server on this host.
  // With neither it nor SMTP_USERNAME, the mail goes without AUTH.
  std::string Password;
  // The display name of From (SENDER_NAME); empty: the bare address.
  std::string Name;

  // Composes a message: the header lines From ("Name" <User>), To (the
  // recipients joined by ","), Subject (unchanged; non-ASCII stands as raw
  // UTF-8), Date (now, UTC), Message-ID (random, at the sender's domain),
  // MIME-Version, Content-Type (`content_type` with charset="utf-8"),
  // Content-Transfer-Encoding (quoted-printable) and Content-Disposition
  // (inline), each ending in CR LF, then an empty line and the body encoded
  // by EncodeQuotedPrintable. Cannot fail.
  std::string WriteEmail(const std::vector<std::string>& to, std::string_view content_type,
                         std::string_view subject, std::string_view body) const;

  // The same header lines up to MIME-Version, then a multipart/alternative
  // body of two quoted-printable parts: `text` as text/plain, then `html` as
  // text/html (the part a reader prefers when it shows HTML). Cannot fail.
  std::string WriteAlternative(const std::vector<std::string>& to, std::string_view subject,
                               std::string_view text, std::string_view html) const;

  // Sends `message` to the recipients `to`, in order, with `subject`, making
  // one attempt (no retry, nothing stored):
  //  - the sender and every recipient are refused before any connection when
  //    they hold CR or LF ("smtp: A line must not contain CR or LF");
  //  - TCP to SMTP_HOST:SMTP_PORT, secured as SMTP_SECURITY says: starttls
  //    (STARTTLS when offered; required unless the server is "localhost",
  //    "127.0.0.1" or "::1"), tls (TLS from the first byte) or none (plain);
  //    the certificate is checked against SMTP_HOST (trusted: the system's
  //    CAs, and those of SMTP_CA_FILE when set) unless
  //    SMTP_INSECURE_SKIP_VERIFY; EHLO (HELO when refused) names the host of
  //    KEYVANE_URL, or SMTP_LOCAL_NAME;
  //  - with a password or SMTP_USERNAME, a server that answered EHLO must
  //    offer AUTH ("smtp: server doesn't support AUTH"); AUTH PLAIN (login
  //    SMTP_USERNAME, else User) goes only over TLS or to a local server
  //    as above, otherwise the mail fails with "unencrypted connection" and
  //    the password never leaves the process. Without either, no AUTH;
  //  - the delivered mail carries From, To and Subject once each, in front of
  //    the other header lines of `message`; bare LF becomes CR LF and a line
  //    starting with "." is dot-stuffed.
  // Connect and total time-outs: SMTP_CONNECT_TIMEOUT_SECONDS and
  // SMTP_TIMEOUT_SECONDS. On failure writes the log line "smtp error: <text>"
  // and returns that error: a refusal by the server carries its reply.
  base::Status SendMail(const std::vector<std::string>& to, std::string_view subject,
                        std::string_view message) const;

 private:
  std::string Headers(const std::vector<std::string>& to, std::string_view subject) const;
};

// A Sender for the address `user` and its password, named SENDER_NAME.
Sender NewSender(std::string user, std::string password);

}  // namespace keyvane::mail
