#include "server/mail/sender.h"

#include "libcurl/libcurl.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/utf8.h"
#include "server/constants/constants.h"
#include "server/mail/quoted_printable.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::mail {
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

bool IsHostNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

// The name EHLO announces: SMTP_LOCAL_NAME (checked at start-up), else the
// host of KEYVANE_URL (an address as a literal in brackets), else "localhost".
std::string EhloName() {
  if (!constants::SMTP_LOCAL_NAME.empty()) return constants::SMTP_LOCAL_NAME;
  std::string url = constants::KeyvaneURL();
  std::string_view rest = url;
  if (std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    std::string_view inner = rest.substr(1, rest.find(']') - 1);
    bool ok = !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
    return ok ? "[IPv6:" + std::string(inner) + "]" : "localhost";
  }
  std::string_view host = rest.substr(0, rest.find(':'));
  if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostNameChar)) return "localhost";
  bool address = std::all_of(host.begin(), host.end(), [](char c) { return std::isdigit(c) || c == '.'; });
  return address ? "[" + std::string(host) + "]" : std::string(host);
}

// The From value: `address` alone without a name; with one, the name as a
// quoted string when it is printable ASCII, else as RFC 2047 encoded words
// (each at most 75 characters, never splitting a UTF-8 sequence), then
// "<address>". Control characters of the name are dropped: a header line
// cannot be ended from a setting.
std::string FromHeader(std::string_view name, std::string_view address) {
  std::string clean;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  }
  if (clean.empty()) return std::string(address);
  bool ascii =
      std::all_of(clean.begin(), clean.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out = "\"";
    for (char c : clean) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  } else {
    std::size_t pos = 0;
    while (pos < clean.size()) {
      // 45 bytes (60 characters of base64), never half a UTF-8 sequence
      // (unless no character starts in them: then the 45 bytes as they are).
      const std::string_view rest = std::string_view(clean).substr(pos);
      std::size_t take = base::Utf8CutBefore(rest, 45);
      if (take == 0) take = std::min<std::size_t>(rest.size(), 45);
      const std::size_t end = pos + take;
      if (!out.empty()) out += ' ';
      out += "=?utf-8?B?" + base::Base64Encode(std::string_view(clean).substr(pos, end - pos)) + "?=";
      pos = end;
    }
  }
  return out + " <" + std::string(address) + ">";
}

// `count` random bytes in lower-case hex; the clock and the process id when
// the generator fails (uniqueness is all a boundary or a Message-ID needs).
std::string RandomHex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (!base::RandomBytes(std::span<unsigned char>(bytes))) {
    auto now = static_cast<unsigned long long>(std::time(nullptr)) ^ reinterpret_cast<std::uintptr_t>(&bytes);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * (i % 8)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// "Sun, 03 Jan 2027 10:20:00 +0000" (RFC 5322 3.3), in UTC, whatever the locale.
std::string DateHeader(std::time_t now) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&now, &tm);
  char digits[32];
  std::snprintf(digits, sizeof digits, "%02d %s %04d %02d:%02d:%02d +0000", tm.tm_mday,
                std::string(kMonths[tm.tm_mon]).c_str(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(kDays[tm.tm_wday]) + ", " + digits;
}

// "<random@domain>": the domain of the sender's address when it is a plain
// host name, else the EHLO name.
std::string MessageId(std::string_view sender) {
  std::size_t at = sender.rfind('@');
  std::string_view domain = at == std::string_view::npos ? std::string_view() : sender.substr(at + 1);
  std::string right = !domain.empty() && std::all_of(domain.begin(), domain.end(), IsHostNameChar)
                          ? std::string(domain)
                          : EhloName();
  return "<" + RandomHex(16) + "@" + right + ">";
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
// silently when it is not offered, but a server that answered EHLO must offer
// it when we have credentials to give (a relay without AUTH gets none).
struct MailGate {
  Transcript* transcript;
  bool authenticate;
};
int BeforeMail(void* user, char*, char*, int, int) {
  auto& gate = *static_cast<MailGate*>(user);
  Transcript& t = *gate.transcript;
  if (gate.authenticate && t.ehlo_answered && !t.auth_offered) {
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
base::Error ExchangeError(CURLcode code, const Transcript& t, const char* curl_text, bool plaintext_refused,
                          bool authenticate) {
  if (!t.local_error.empty()) return base::Error(t.local_error);
  if (code == CURLE_USE_SSL_FAILED && plaintext_refused && t.last_verb != "STARTTLS") {
    // No STARTTLS on a server that is not local: the credentials stay here.
    bool no_auth = authenticate && t.ehlo_answered && !t.auth_offered;
    return base::Error(std::string(no_auth ? kNoAuthError : kUnencryptedError));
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
  const std::string& security = constants::SMTP_SECURITY;
  const bool implicit_tls = security == "tls";
  const bool no_tls = security == "none";
  // AUTH only with something to authenticate with: a relay may take mail without.
  const std::string& login = constants::SMTP_USERNAME.empty() ? sender.User : constants::SMTP_USERNAME;
  const bool authenticate = !constants::SMTP_USERNAME.empty() || !sender.Password.empty();
  bool plaintext_allowed = IsLocalServer(host);
  if (no_tls && authenticate && !plaintext_allowed) {
    // Credentials never cross the network in the clear.
    return base::Fail(std::string(kUnencryptedError));
  }
  bool bracket = host.find(':') != std::string::npos && host.front() != '[';
  // The URL's path is the name that EHLO and HELO announce.
  std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + (bracket ? "[" + host + "]" : host) +
                    ":" + port + "/" + base::PercentEncode(EhloName(), base::PlusIs::kSpace);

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
  Curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, implicit_tls ? "smtps" : "smtp");
  Curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(h, CURLOPT_ERRORBUFFER, curl_text);
  Curl().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (constants::SMTP_CONNECT_TIMEOUT_SECONDS > 0) {
    Curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, constants::SMTP_CONNECT_TIMEOUT_SECONDS);
  }
  if (constants::SMTP_TIMEOUT_SECONDS > 0)
    Curl().easy_setopt(h, CURLOPT_TIMEOUT, constants::SMTP_TIMEOUT_SECONDS);
  // starttls: STARTTLS whenever offered; a server elsewhere must offer it,
  // since AUTH PLAIN would otherwise carry the password in the clear. tls:
  // the connection is TLS from the first byte. none: plain text throughout.
  long use_ssl = plaintext_allowed ? static_cast<long>(CURLUSESSL_TRY) : static_cast<long>(CURLUSESSL_ALL);
  if (no_tls) use_ssl = static_cast<long>(CURLUSESSL_NONE);
  if (implicit_tls) use_ssl = static_cast<long>(CURLUSESSL_ALL);
  Curl().easy_setopt(h, CURLOPT_USE_SSL, use_ssl);
  const bool verify = !constants::SMTP_INSECURE_SKIP_VERIFY;
  Curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  Curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (!constants::SMTP_CA_FILE.empty())
    Curl().easy_setopt(h, CURLOPT_CAINFO, constants::SMTP_CA_FILE.c_str());
  if (authenticate) {
    Curl().easy_setopt(h, CURLOPT_USERNAME, login.c_str());
    Curl().easy_setopt(h, CURLOPT_PASSWORD, sender.Password.c_str());
    Curl().easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  Curl().easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  Curl().easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  Curl().easy_setopt(h, CURLOPT_UPLOAD, 1L);
  Curl().easy_setopt(h, CURLOPT_READFUNCTION, ReadUpload);
  Curl().easy_setopt(h, CURLOPT_READDATA, &upload);
  Curl().easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds the trace below, which writes nothing
  Curl().easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnTrace);
  Curl().easy_setopt(h, CURLOPT_DEBUGDATA, &transcript);
  Curl().easy_setopt(h, CURLOPT_PREREQFUNCTION, BeforeMail);
  MailGate gate{&transcript, authenticate};
  Curl().easy_setopt(h, CURLOPT_PREREQDATA, &gate);

  CURLcode code = Curl().easy_perform(h);
  if (code != CURLE_OK) {
    return std::unexpected(ExchangeError(code, transcript, curl_text,
                                         !plaintext_allowed && !implicit_tls && !no_tls, authenticate));
  }
  return {};
}

}  // namespace

Sender NewSender(std::string user, std::string password) {
  return Sender{std::move(user), std::move(password), constants::SENDER_NAME};
}

std::string Sender::Headers(const std::vector<std::string>& to, std::string_view subject) const {
  const std::pair<std::string_view, std::string> headers[] = {
      {"From", FromHeader(Name, User)},  {"To", Join(to, ",")},
      {"Subject", std::string(subject)}, {"Date", DateHeader(std::time(nullptr))},
      {"Message-ID", MessageId(User)},   {"MIME-Version", "1.0"},
  };
  std::string out;
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
  return out;
}

std::string Sender::WriteEmail(const std::vector<std::string>& to, std::string_view content_type,
                               std::string_view subject, std::string_view body) const {
  std::string message = Headers(to, subject);
  message += "Content-Type: " + std::string(content_type) + "; charset=\"utf-8\"\r\n";
  message += "Content-Transfer-Encoding: quoted-printable\r\nContent-Disposition: inline\r\n\r\n";
  message += EncodeQuotedPrintable(body);
  return message;
}

std::string Sender::WriteAlternative(const std::vector<std::string>& to, std::string_view subject,
                                     std::string_view text, std::string_view html) const {
  // "=_" never occurs in quoted-printable text (it writes "=" as "=3D"), so
  // no part can hold the boundary.
  const std::string boundary = "=_" + RandomHex(12);
  std::string message = Headers(to, subject);
  message += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
  const std::pair<std::string_view, std::string_view> parts[] = {{"text/plain", text}, {"text/html", html}};
  for (const auto& [type, body] : parts) {
    message += "--" + boundary + "\r\nContent-Type: " + std::string(type) + "; charset=\"utf-8\"\r\n";
    message += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    message += EncodeQuotedPrintable(body);
    message += "\r\n";
  }
  message += "--" + boundary + "--\r\n";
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
    std::string text = "From: " + FromHeader(Name, User) + "\nTo: " + Join(to, ",") +
                       "\nSubject: " + std::string(subject) + "\n" + WithoutAddressFields(message);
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

}  // namespace keyvane::mail
