/*
 * Builds the links and HTML bodies of the account mails and sends them. A link builder returns a
 * link or an error; Send stops at an error, otherwise it fills the template and hands the written
 * message to a sender made for that mail. The notice of a changed address skips Send, since it has
 * a paragraph where the others have a link. The Queue functions wrap the same sending functions in
 * a background task and discard their status, so their return value tells only what Submit
 * answered.
 */
#include "server/utils/email.h"

#include <utility>
#include <vector>

#include "base/log.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/email/email.h"
#include "server/email/mail_pool.h"
#include "server/utils/urls.h"

namespace keyvane::utils {
namespace {

namespace constants = keyvane::constants;

// The body of both mails: HTML 4.01 with one "%s" for the link.
constexpr std::string_view kMailTemplate =
    "\n"
    "\t<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
    "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
    "\t<html>\n"
    "\t\t<head>\n"
    "\t\t\t<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
    "\t\t</head>\n"
    "\t\t<body>\n"
    "\t\t\t<h1>%h</h1>\n"
    "\t\t\t<br>\n"
    "\t\t\t<a href=\"%s\">%t</a>\n"
    "\t\t</body>\n"
    "\t</html>\n"
    "\t";

// The link as an attribute value. A link made of a token, a checked host and
// the reset path holds none of these characters, so it stands unchanged; a Host
// header that does (with ALLOWED_ORIGINS "*" every host passes) must not add
// markup to a mail sent in our name.
std::string AttributeEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Each input character is looked at once, so the "&" of an added entity is not escaped again:
    // a"b&c becomes a&quot;b&amp;c.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The heading and link text go in unescaped, so they must be ready-made HTML. The heading must not
// contain "%t" or "%s", because it stands before those marks and would be filled in their place.
// The link comes last, so a "%t" or "%h" inside it stays as it is.
std::string Body(std::string_view heading, std::string_view link, std::string_view link_text) {
  std::string body(kMailTemplate);
  auto fill = [&](std::string_view mark, std::string_view value) {
    // Replaces the first occurrence only. The mark must be in the template: without it find gives
    // npos and replace throws std::out_of_range.
    body.replace(body.find(mark), mark.size(), value);
  };
  fill("%h", heading);
  fill("%t", link_text);
  fill("%s", AttributeEscaped(link));
  return body;
}

std::string_view WithoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view WithoutLeadingSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// The scheme of a base address ("https" when it names none) and its authority
// without user information.
struct Base {
  std::string scheme;
  std::string host;
};

Base SplitBase(std::string_view url) {
  Base base{"https", ""};
  std::size_t sep = url.find("://");
  if (sep != std::string_view::npos) {
    base.scheme = url.substr(0, sep);
    url.remove_prefix(sep + 3);
  }
  // The authority is cut off before the search for "@", so an "@" in a path or query is not taken
  // for the end of user information.
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  base.host = authority;
  return base;
}

base::Status Send(const std::string& email, std::string_view subject, std::string_view heading,
                  const base::Result<std::string>& link, std::string_view link_text) {
  // No sender is made without a link. The queued mails discard the returned status, so the log
  // line is what remains of this failure there.
  if (!link) {
    base::Log("Error building the mail link:", link.error().message());
    return std::unexpected(link.error());
  }
  email::Sender sender = email::NewSender(constants::SENDER_EMAIL, constants::SENDER_PASSWORD);
  std::vector<std::string> to = {email};
  std::string message = sender.WriteEmail(to, "text/html", subject, Body(heading, *link, link_text));
  return sender.SendMail(to, subject, message);
}

// The notice's body: the template's heading and one paragraph instead of the link.
std::string NoticeBody(std::string_view heading, std::string_view text) {
  std::string body(kMailTemplate);
  auto fill = [&](std::string_view mark, std::string_view value) {
    body.replace(body.find(mark), mark.size(), value);
  };
  fill("%h", heading);
  // Must match the template's anchor character for character, or the replace below throws. The
  // whole anchor goes, "%s" and "%t" included, which is why only the heading is filled; the 4
  // added to `end` is the length of "</a>".
  const std::string_view link_start = "<a href=\"%s\">";
  const std::size_t start = body.find(link_start);
  const std::size_t end = body.find("</a>", start);
  body.replace(start, end + 4 - start, "<p>" + AttributeEscaped(text) + "</p>");
  return body;
}

}  // namespace

std::string MaskEmail(std::string_view email) {
  const std::size_t at = email.rfind('@');
  if (at == std::string_view::npos) return "***";
  // The first character whole: a UTF-8 lead byte and its continuation bytes.
  std::size_t first = at == 0 ? 0 : 1;
  while (first < at && (static_cast<unsigned char>(email[first]) & 0xC0) == 0x80) ++first;
  return std::string(email.substr(0, first)) + "***" + std::string(email.substr(at));
}

// The mail goes to `email` and shows `new_email` only masked, so its reader does not learn the
// full new address.
base::Status SendEmailChangedMail(const std::string& email, const std::string& new_email) {
  email::Sender sender = email::NewSender(constants::SENDER_EMAIL, constants::SENDER_PASSWORD);
  std::vector<std::string> to = {email};
  const std::string text = std::string(messages::kEmailChangedMailText) + MaskEmail(new_email) +
                           std::string(messages::kEmailChangedMailTail);
  std::string message = sender.WriteEmail(to, "text/html", messages::kEmailChangedMailSubject,
                                          NoticeBody(messages::kEmailChangedMailHeading, text));
  return sender.SendMail(to, messages::kEmailChangedMailSubject, message);
}

base::Result<std::string> VerificationLink(std::string_view token) {
  std::string base(WithoutTrailingSlashes(constants::KeyvaneURL()));
  if (base.empty()) return base::Fail("KEYVANE_URL is empty");
  return base + "/verify_email?token=" + std::string(token);
}

base::Result<std::string> ForgotPasswordLink(std::string_view token, std::string_view request_host) {
  // Without a page of the operator's the link opens this server's own reset
  // page, which exists only under KEYVANE_URL, whatever host was asked.
  if (constants::FORGOT_PASSWORD_URI.empty()) {
    std::string own(WithoutTrailingSlashes(constants::KeyvaneURL()));
    if (own.empty()) return base::Fail("no host for the reset link: KEYVANE_URL is empty");
    return own + "/" + std::string(kHostedResetPath) + "?token=" + std::string(token);
  }
  Base base = SplitBase(constants::KeyvaneURL());
  // The request host comes from the client, so one that is not listed gives way to the host of
  // KEYVANE_URL; otherwise the reset token could be mailed in a link to a foreign site.
  std::string host = IsListedHost(request_host) ? std::string(request_host) : base.host;
  if (host.empty()) return base::Fail("no host for the reset link: KEYVANE_URL is empty");
  return base.scheme + "://" + host + "/" +
         std::string(WithoutLeadingSlashes(constants::FORGOT_PASSWORD_URI)) + "?token=" + std::string(token);
}

base::Status SendVerificationMail(const std::string& email, const std::string& token) {
  return Send(email, messages::kVerificationMailSubject, messages::kVerificationMailHeading,
              VerificationLink(token), messages::kVerificationMailLink);
}

base::Status SendForgotPasswordMail(const std::string& email, const std::string& token,
                                    const std::string& request_host) {
  return Send(email, messages::kResetMailSubject, messages::kResetMailHeading,
              ForgotPasswordLink(token, request_host), messages::kResetMailLink);
}

// The task owns its strings, as it may run after the caller has returned.
bool QueueVerificationMail(std::string email, std::string token) {
  return email::BackgroundMail().Submit(
      [email = std::move(email), token = std::move(token)] { (void)SendVerificationMail(email, token); });
}

bool QueueForgotPasswordMail(std::string email, std::string token, std::string request_host) {
  return email::BackgroundMail().Submit(
      [email = std::move(email), token = std::move(token), host = std::move(request_host)] {
        (void)SendForgotPasswordMail(email, token, host);
      });
}

// `email` receives the notice and `new_email` is the address it reports; swapping them would
// compile and notify the wrong mailbox.
bool QueueEmailChangedMail(std::string email, std::string new_email) {
  return email::BackgroundMail().Submit([email = std::move(email), new_email = std::move(new_email)] {
    (void)SendEmailChangedMail(email, new_email);
  });
}

}  // namespace keyvane::utils
