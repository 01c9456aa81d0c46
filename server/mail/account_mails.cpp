#include "server/mail/account_mails.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/mail/sender.h"
#include "server/db/db.h"
#include "server/mail/mail_pool.h"
#include "server/links/urls.h"

namespace keyvane::mail {
namespace {

namespace constants = keyvane::constants;

// The built-in HTML of both mails: HTML 4.01 with one "%s" for the link.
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

constexpr std::string_view kLinkMark = "{{link}}";

// Every "{{link}}" of `text` replaced by `link`.
std::string FillLink(std::string text, std::string_view link) {
  for (std::size_t at = text.find(kLinkMark); at != std::string::npos;
       at = text.find(kLinkMark, at + link.size())) {
    text.replace(at, kLinkMark.size(), link);
  }
  return text;
}

// The mail of one kind: the stem of its files and its built-in texts.
struct MailKind {
  std::string_view stem;
  std::string_view subject, heading, link_text;
};
constexpr MailKind kVerificationMail{"verify_email", messages::kVerificationMailSubject,
                                     messages::kVerificationMailHeading, messages::kVerificationMailLink};
constexpr MailKind kResetMail{"reset_password", messages::kResetMailSubject, messages::kResetMailHeading,
                              messages::kResetMailLink};

std::string ReadFile(const std::string& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  std::ostringstream text;
  if (found) text << in.rdbuf();
  return text.str();
}

}  // namespace

MailTexts BuiltInMailTexts(std::string_view heading, std::string_view link_text) {
  std::string html(kMailTemplate);
  auto fill = [&](std::string_view mark, std::string_view value) {
    html.replace(html.find(mark), mark.size(), value);
  };
  fill("%h", heading);
  fill("%t", link_text);
  fill("%s", kLinkMark);
  std::string_view title = heading;
  while (title.ends_with(' ')) title.remove_suffix(1);
  return {std::string(title) + "\n\n" + std::string(link_text) + ": " + std::string(kLinkMark) + "\n", html};
}

MailTexts LoadMailTexts(std::string_view stem, std::string_view heading, std::string_view link_text) {
  MailTexts texts = BuiltInMailTexts(heading, link_text);
  const std::string base = constants::MAIL_TEMPLATES_DIR + "/" + std::string(stem);
  for (auto [extension, target] : {std::pair{".txt", &texts.text}, std::pair{".html", &texts.html}}) {
    bool found = false;
    std::string text = ReadFile(base + extension, found);
    if (!found) continue;
    // A mail without its link is of no use to anyone: the built-in one goes instead.
    if (text.find(kLinkMark) == std::string::npos) {
      base::Log("Mail template", base + extension, "has no {{link}}: the built-in text is used");
      continue;
    }
    *target = std::move(text);
  }
  return texts;
}

namespace {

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
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  base.host = authority;
  return base;
}

base::Status Send(const std::string& email, const MailKind& kind, const base::Result<std::string>& link) {
  if (!link) {
    base::Log("Error building the mail link:", link.error().message());
    return std::unexpected(link.error());
  }
  MailTexts texts = LoadMailTexts(kind.stem, kind.heading, kind.link_text);
  mail::Sender sender = mail::NewSender(constants::SENDER_EMAIL, constants::SENDER_PASSWORD);
  std::vector<std::string> to = {email};
  std::string message = sender.WriteAlternative(to, kind.subject, FillLink(std::move(texts.text), *link),
                                                FillLink(std::move(texts.html), AttributeEscaped(*link)));
  return sender.SendMail(to, kind.subject, message);
}

// The notice's body: the template's heading and one paragraph instead of the link.
std::string NoticeBody(std::string_view heading, std::string_view text) {
  std::string body(kMailTemplate);
  auto fill = [&](std::string_view mark, std::string_view value) {
    body.replace(body.find(mark), mark.size(), value);
  };
  fill("%h", heading);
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
  const std::size_t first = base::Utf8CutAfter(email.substr(0, at), 1);
  return std::string(email.substr(0, first)) + "***" + std::string(email.substr(at));
}

base::Status SendEmailChangedMail(const std::string& email, const std::string& new_email) {
  mail::Sender sender = mail::NewSender(constants::SENDER_EMAIL, constants::SENDER_PASSWORD);
  std::vector<std::string> to = {email};
  const std::string text = std::string(messages::kEmailChangedMailText) + MaskEmail(new_email) +
                           std::string(messages::kEmailChangedMailTail);
  std::string message =
      sender.WriteAlternative(to, messages::kEmailChangedMailSubject,
                              std::string(messages::kEmailChangedMailHeading) + "\r\n\r\n" + text + "\r\n",
                              NoticeBody(messages::kEmailChangedMailHeading, text));
  return sender.SendMail(to, messages::kEmailChangedMailSubject, message);
}

base::Status SendFactorChangedMail(const std::string& email, FactorChange change) {
  std::string_view subject = messages::kTotpEnabledMailSubject;
  switch (change) {
    case FactorChange::kTotpEnabled: subject = messages::kTotpEnabledMailSubject; break;
    case FactorChange::kTotpDisabled: subject = messages::kTotpDisabledMailSubject; break;
    case FactorChange::kFactorsReset: subject = messages::kFactorsResetMailSubject; break;
    case FactorChange::kRecoveryCodeUsed: subject = messages::kRecoveryCodeUsedMailSubject; break;
  }
  mail::Sender sender = mail::NewSender(constants::SENDER_EMAIL, constants::SENDER_PASSWORD);
  std::vector<std::string> to = {email};
  const std::string text(messages::kFactorChangedMailText);
  std::string message = sender.WriteAlternative(
      to, subject, std::string(subject) + "\r\n\r\n" + text + "\r\n", NoticeBody(subject, text));
  return sender.SendMail(to, subject, message);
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
  // Scheme, host and port come from what the operator configured: a listed
  // origin naming the request's host, or KEYVANE_URL. The request only picks
  // among them.
  std::optional<std::string> listed = links::ListedBaseFor(request_host, base.scheme);
  if (!listed && base.host.empty()) return base::Fail("no host for the reset link: KEYVANE_URL is empty");
  return (listed ? *listed : base.scheme + "://" + base.host) + "/" +
         std::string(WithoutLeadingSlashes(constants::FORGOT_PASSWORD_URI)) + "?token=" + std::string(token);
}

base::Status SendVerificationMail(const std::string& email, const std::string& token) {
  return Send(email, kVerificationMail, VerificationLink(token));
}

base::Status SendForgotPasswordMail(const std::string& email, const std::string& token,
                                    const std::string& request_host) {
  return Send(email, kResetMail, ForgotPasswordLink(token, request_host));
}

namespace {

// Keeps what became of the mail beside its stored request, for the
// administrator's list (verificationRequests' `delivered`).
void Record(const std::string& token, const base::Status& sent) {
  if (!db::Mgr) return;
  (void)db::Mgr->SetMailStatus(token, sent ? db::MailStatus::kDelivered : db::MailStatus::kFailed);
}

}  // namespace

bool QueueVerificationMail(std::string email, std::string token) {
  std::string kept = token;
  bool queued = mail::BackgroundMail().Submit([email = std::move(email), token = std::move(token)] {
    Record(token, SendVerificationMail(email, token));
  });
  if (!queued) Record(kept, base::Fail("mail queue is full"));
  return queued;
}

bool QueueForgotPasswordMail(std::string email, std::string token, std::string request_host) {
  std::string kept = token;
  bool queued = mail::BackgroundMail().Submit(
      [email = std::move(email), token = std::move(token), host = std::move(request_host)] {
        Record(token, SendForgotPasswordMail(email, token, host));
      });
  if (!queued) Record(kept, base::Fail("mail queue is full"));
  return queued;
}

bool QueueEmailChangedMail(std::string email, std::string new_email) {
  return mail::BackgroundMail().Submit([email = std::move(email), new_email = std::move(new_email)] {
    (void)SendEmailChangedMail(email, new_email);
  });
}

bool QueueFactorChangedMail(std::string email, FactorChange change) {
  return mail::BackgroundMail().Submit(
      [email = std::move(email), change] { (void)SendFactorChangedMail(email, change); });
}

}  // namespace keyvane::mail
