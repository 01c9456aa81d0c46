// The mails of the system, each to one user. Two carry a link with a
// verification token: the verification mail (its link leads to GET
// /verify_email) and the password-reset mail (its link leads to the operator's
// reset page, FORGOT_PASSWORD_URI, or to the hosted one at /app/reset). Each
// builds a fresh Sender from SENDER_EMAIL and SENDER_PASSWORD, composes a text
// and an HTML part with WriteAlternative (from the operator's template files
// or the built-in texts, LoadMailTexts) and sends it with SendMail; a failed
// mail is logged there ("smtp error: ...").
// The third, the notice of an address change, goes to the old address.
//
// Resolvers never wait for a mail: they call the Queue* forms, which hand the
// mail to the background pool and return at once.
//
// Reads settings only (KEYVANE_URL under its lock); safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace keyvane::mail {

// KEYVANE_URL, "/verify_email?token=" and the token, with exactly one "/"
// between the base and "verify_email". Fails when KEYVANE_URL is empty.
base::Result<std::string> VerificationLink(std::string_view token);

// The path of the hosted reset page (below KEYVANE_URL, without a leading "/").
inline constexpr std::string_view kHostedResetPath = "app/reset";

// The reset link. With FORGOT_PASSWORD_URI empty it is KEYVANE_URL, "/",
// kHostedResetPath, "?token=" and the token (one "/" after the base). With it
// set: a base, "/", FORGOT_PASSWORD_URI (without leading "/"), "?token=" and
// the token. The base is the listed origin that names the host of
// `request_host` (the Host header of the request; ListedBaseFor, with its
// scheme, host and port), otherwise the scheme and host (and port) of
// KEYVANE_URL, so that a forged Host header cannot send the link elsewhere,
// not even to another port. Fails when neither gives a host.
base::Result<std::string> ForgotPasswordLink(std::string_view token, std::string_view request_host);

// The two bodies of a mail, each with "{{link}}" where the link goes (as is
// in the text, escaped as an attribute value in the HTML).
struct MailTexts {
  std::string text;
  std::string html;
};

// The built-in texts of a mail with this heading and link text.
MailTexts BuiltInMailTexts(std::string_view heading, std::string_view link_text);

// The texts of mail `stem` ("verify_email", "reset_password"): the files
// MAIL_TEMPLATES_DIR/<stem>.txt and .html where they exist, each read at the
// moment of sending, the built-in texts otherwise. A file without "{{link}}"
// is not used (logged). Reads the file system only.
MailTexts LoadMailTexts(std::string_view stem, std::string_view heading, std::string_view link_text);

// Sends the verification mail ("Please verify your email") to `email`.
// Returns the error of the send; a link that cannot be built fails and is logged.
base::Status SendVerificationMail(const std::string& email, const std::string& token);

// Sends the password-reset mail ("Reset Password") to `email`, the link built
// by ForgotPasswordLink from `request_host`.
base::Status SendForgotPasswordMail(const std::string& email, const std::string& token,
                                    const std::string& request_host);

// `email` as a notice may show it: the first character of the local part,
// "***" and the domain ("jane@example.com" gives "j***@example.com"). Text
// without "@" gives "***".
std::string MaskEmail(std::string_view email);

// Sends the notice of an address change ("Your email address was changed") to
// the old address `email`, naming the new address masked (MaskEmail); it
// carries no link.
base::Status SendEmailChangedMail(const std::string& email, const std::string& new_email);

// A change of the account's second factors, each with a notice of its own.
enum class FactorChange { kTotpEnabled, kTotpDisabled, kFactorsReset, kRecoveryCodeUsed };

// Sends the notice of `change` to `email`; it carries no link.
base::Status SendFactorChangedMail(const std::string& email, FactorChange change);

// Hand the mail to the background pool and return at once: true when queued,
// false when dropped because the queue is full (logged and counted there).
// Once sent or failed, the outcome is stored with the request of `token`
// (db::Manager::SetMailStatus) when a database is open.
bool QueueVerificationMail(std::string email, std::string token);
bool QueueForgotPasswordMail(std::string email, std::string token, std::string request_host);
bool QueueEmailChangedMail(std::string email, std::string new_email);
bool QueueFactorChangedMail(std::string email, FactorChange change);

}  // namespace keyvane::mail
