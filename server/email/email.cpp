#include "server/email/email.h"

#include "libcurl/libcurl.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <utility>

#include "base/log.h"
#include "server/constants/constants.h"
#include "server/email/quoted_printable.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::email {
namespace {

namespace constants = keyvane::constants;

constexpr std::string_view kLineBreakError = "smtp: A line must not contain CR or LF";
constexpr std::string_view kNoAuthError = "smtp: server doesn't support AUTH";
constexpr std::string_view kUnencryptedError = "unencrypted connection";

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

bool HoldsLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The names to which credentials may go without TLS: this host.
bool IsLocalServer(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The header block of `message` without its From, To and Subject fields (with
// their continuation lines), then the rest unchanged. A message that does not
// open with a header line is taken as a bare body and gets an empty line in
// front, so that it never runs into the header lines put before it.
std::string WithoutAddressFields(std::string_view message) {
  auto is_field_line = [](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    return std::all_of(line.begin(), line.begin() + colon, [](char c) { return c > ' ' && c <= '~'; });
  };
  std::size_t first_end = message.find('\n');
  if (!is_field_line(message.substr(0, first_end))) return "\n" + std::string(message);

  std::string out;
  out.reserve(message.size());
  bool dropping = false;
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t end = message.find('\n', pos);
    end = end == std::string_view::npos ? message.size() : end + 1;
    std::string_view line = message.substr(pos, end - pos);
    std::string_view bare = line.substr(0, line.find_first_of("\r\n"));
    if (bare.empty()) break;  // the empty line: the body follows
    if (bare.front() != ' ' && bare.front() != '\t') {
      std::string_view name = bare.substr(0, bare.find(':'));
      dropping = EqualsIgnoringCase(name, "From") || EqualsIgnoringCase(name, "To") ||
                 EqualsIgnoringCase(name, "Subject");
    }
    if (!dropping) out += line;
    pos = end;
  }
  out += message.substr(pos);
  return out;
}

// Every LF not preceded by CR becomes CR LF, as SMTP's DATA requires.
std::string WithCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// libcurl's functions; only called after libcurl::Load() succeeded.
const libcurl::Api& Curl() { return libcurl::Loaded(); }

// What the exchange has shown so far, gathered from libcurl's protocol trace:
// the verb of the latest command, whether the latest EHLO was answered and
// offered AUTH, and the latest complete server reply. Never holds a command's
// arguments, so no credential is kept.
struct Transcript {
  std::string last_verb;
  bool ehlo_answered = false;
  bool auth_offered = false;
  std::string reply;        // the reply being read, its lines joined by " "
  std::string refusal;      // the latest reply of code 400 or above to a command other than QUIT
  std::string local_error;  // set when we end the exchange ourselves
};

constexpr std::array<std::string_view, 11> kVerbs = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT",
                                                     "DATA", "RSET", "NOOP",     "QUIT", "VRFY"};

void OnCommand(Transcript& t, std::string_view line) {
  std::string verb(line.substr(0, line.find_first_of(" \r\n")));
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
  if (std::find(kVerbs.begin(), kVerbs.end(), verb) == kVerbs.end()) return;  // e.g. a SASL response line
  t.last_verb = verb;
  if (verb != "QUIT") t.refusal.clear();  // libcurl says QUIT after a failure, too
  if (verb == "EHLO" || verb == "HELO") {
    t.ehlo_answered = false;
    t.auth_offered = false;
  }
}

void OnReplyLine(Transcript& t, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() < 3) return;
  int code = 0;
  for (char c : line.substr(0, 3)) {
    if (c < '0' || c > '9') return;
    code = code * 10 + (c - '0');
  }
  bool last_line = line.size() == 3 || line[3] == ' ';
  std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();
  // libcurl takes "AUTH " (exactly so) for the offer of authentication.
  if (t.last_verb == "EHLO" && code == 250 && text.starts_with("AUTH ")) t.auth_offered = true;
  if (!t.reply.empty()) t.reply += ' ';
  t.reply += line;
  if (!last_line) return;
  if (t.last_verb == "EHLO") t.ehlo_answered = code == 250;
  if (code >= 400 && t.last_verb != "QUIT") t.refusal = t.reply;
  t.reply.clear();
}

int OnTrace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& t = *static_cast<Transcript*>(user);
  std::string_view chunk(data, size);
  if (type == CURLINFO_HEADER_OUT) OnCommand(t, chunk);
  if (type == CURLINFO_HEADER_IN) OnReplyLine(t, chunk);
  return 0;
}

// Called after EHLO, STARTTLS and AUTH, before MAIL FROM: libcurl skips AUTH
// silently when it is not offered, but a server that answered EHLO must offer it.
int BeforeMail(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transcript*>(user);
  if (t.ehlo_answered && !t.auth_offered) {
    t.local_error = kNoAuthError;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto& up = *static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, up.data.size() - up.offset);
  std::memcpy(buffer, up.data.data() + up.offset, n);
  up.offset += n;
  return n;
}

// The error of a failed exchange: our own reason, a refusal by the server
// (its reply), or libcurl's account of the failure.
base::Error ExchangeError(CURLcode code, const Transcript& t, const char* curl_text, bool plaintext_refused) {
  if (!t.local_error.empty()) return base::Error(t.local_error);
  if (code == CURLE_USE_SSL_FAILED && plaintext_refused && t.last_verb != "STARTTLS") {
    // No STARTTLS on a server that is not local: the credentials stay here.
    return base::Error(std::string(t.ehlo_answered && !t.auth_offered ? kNoAuthError : kUnencryptedError));
  }
  if (!t.refusal.empty()) return base::Error(t.refusal);
  std::string text = curl_text[0] != '\0' ? curl_text : Curl().easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return base::Error::Timeout(std::move(text));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return base::Error::Unavailable(std::move(text));
    default: return base::Error(std::move(text));
  }
}

using CurlDeleter = libcurl::Deleter;

base::Status Deliver(const Sender& sender, const std::vector<std::string>& to, std::string_view data) {
  if (base::Result<const libcurl::Api*> api = libcurl::Load(); !api) {
    return base::Fail("smtp: " + api.error().message(), base::ErrorCode::kUnavailable);
  }
  const std::string& host = constants::SMTP_HOST;
  const std::string& port = constants::SMTP_PORT;
  if (host.empty()) return base::Fail("smtp: SMTP_HOST is not set", base::ErrorCode::kUnavailable);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail("smtp: invalid SMTP_PORT \"" + port + "\"", base::ErrorCode::kUnavailable);
  }
  bool bracket = host.find(':') != std::string::npos && host.front() != '[';
  // The URL's path is the name that EHLO and HELO announce.
  std::string url = "smtp://" + (bracket ? "[" + host + "]" : host) + ":" + port + "/localhost";
  bool plaintext_allowed = IsLocalServer(host);

  std::unique_ptr<CURL, CurlDeleter> curl(Curl().easy_init());
  if (!curl) return base::Fail("smtp: cannot start a transfer");
  CURL* h = curl.get();
  std::unique_ptr<curl_slist, CurlDeleter> recipients;
  for (const std::string& r : to) {
    curl_slist* next = Curl().slist_append(recipients.get(), ("<" + r + ">").c_str());
    if (!next) return base::Fail("smtp: out of memory");
    recipients.release();
    recipients.reset(next);
  }
  Transcript transcript;
  Upload upload{data};
  char curl_text[CURL_ERROR_SIZE] = {0};
  std::string mail_from = "<" + sender.User + ">";

  Curl().easy_setopt(h, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  Curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(h, CURLOPT_ERRORBUFFER, curl_text);
  Curl().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (constants::SMTP_CONNECT_TIMEOUT_SECONDS > 0) {
    Curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, constants::SMTP_CONNECT_TIMEOUT_SECONDS);
  }
  if (constants::SMTP_TIMEOUT_SECONDS > 0)
    Curl().easy_setopt(h, CURLOPT_TIMEOUT, constants::SMTP_TIMEOUT_SECONDS);
  // STARTTLS whenever offered; a server elsewhere must offer it, since AUTH
  // PLAIN would otherwise carry the password in the clear.
  Curl().easy_setopt(
      h, CURLOPT_USE_SSL,
      plaintext_allowed ? static_cast<long>(CURLUSESSL_TRY) : static_cast<long>(CURLUSESSL_ALL));
  Curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!constants::SMTP_CA_FILE.empty())
    Curl().easy_setopt(h, CURLOPT_CAINFO, constants::SMTP_CA_FILE.c_str());
  Curl().easy_setopt(h, CURLOPT_USERNAME, sender.User.c_str());
  Curl().easy_setopt(h, CURLOPT_PASSWORD, sender.Password.c_str());
  Curl().easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  Curl().easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  Curl().easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  Curl().easy_setopt(h, CURLOPT_UPLOAD, 1L);
  Curl().easy_setopt(h, CURLOPT_READFUNCTION, ReadUpload);
  Curl().easy_setopt(h, CURLOPT_READDATA, &upload);
  Curl().easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds the trace below, which writes nothing
  Curl().easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnTrace);
  Curl().easy_setopt(h, CURLOPT_DEBUGDATA, &transcript);
  Curl().easy_setopt(h, CURLOPT_PREREQFUNCTION, BeforeMail);
  Curl().easy_setopt(h, CURLOPT_PREREQDATA, &transcript);

  CURLcode code = Curl().easy_perform(h);
  if (code != CURLE_OK)
    return std::unexpected(ExchangeError(code, transcript, curl_text, !plaintext_allowed));
  return {};
}

}  // namespace

Sender NewSender(std::string user, std::string password) {
  return Sender{std::move(user), std::move(password)};
}

std::string Sender::WriteEmail(const std::vector<std::string>& to, std::string_view content_type,
                               std::string_view subject, std::string_view body) const {
  const std::pair<std::string_view, std::string> headers[] = {
      {"From", User},
      {"To", Join(to, ",")},
      {"Subject", std::string(subject)},
      {"MIME-Version", "1.0"},
      {"Content-Type", std::string(content_type) + "; charset=\"utf-8\""},
      {"Content-Transfer-Encoding", "quoted-printable"},
      {"Content-Disposition", "inline"},
  };
  std::string message;
  for (const auto& [name, value] : headers) {
    message.append(name).append(": ").append(value).append("\r\n");
  }
  message += "\r\n";
  message += EncodeQuotedPrintable(body);
  return message;
}

base::Status Sender::SendMail(const std::vector<std::string>& to, std::string_view subject,
                              std::string_view message) const {
  base::Status sent;
  if (HoldsLineBreak(User) || std::any_of(to.begin(), to.end(), HoldsLineBreak)) {
    sent = base::Fail(std::string(kLineBreakError), base::ErrorCode::kInvalidArgument);
  } else if (to.empty()) {
    sent = base::Fail("smtp: no recipients", base::ErrorCode::kInvalidArgument);
  } else {
    std::string text = "From: " + User + "\nTo: " + Join(to, ",") + "\nSubject: " + std::string(subject) +
                       "\n" + WithoutAddressFields(message);
    sent = Deliver(*this, to, WithCrlf(text));
  }
  if (!sent) {
    base::Log("smtp error:", sent.error().message());
    telemetry::MailFailed();
  } else {
    telemetry::MailSent();
  }
  return sent;
}

}  // namespace keyvane::email
