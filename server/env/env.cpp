#include "server/env/env.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "base/log_format.h"
#include "dotenv/dotenv.h"
#include "flags/flags.h"
#include "server/constants/constants.h"
#include "server/version.h"

namespace keyvane::env {
namespace {

namespace c = keyvane::constants;

// An unset variable and an empty one both give "", so callers that must tell them apart, as for
// TRUSTED_PROXIES, ask std::getenv themselves. The null check is needed because a std::string must
// not be built from a null pointer.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Our own settings with a built-in default: replaced only by a non-empty value.
void Override(const char* name, std::string& target) {
  if (std::string v = Getenv(name); !v.empty()) target = v;
}

// Replaces a numeric default only when the whole text is a number above zero. "30s" stops the
// parse at "s", so it is logged and the old value stays; "0" and "-5" are refused in the same way.
// An empty value is skipped without a log line.
template <class Int>
void OverrideNumber(const char* name, Int& target) {
  std::string v = Getenv(name);
  if (v.empty()) return;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (end && *end == '\0' && n > 0) {
    target = static_cast<Int>(n);
  } else {
    base::Log("Ignoring", name, "(not a positive whole number):", v);
  }
}

// A positive decimal number (fractions allowed, for short test settings); a
// value that is none is ignored with a log line.
void OverrideDecimal(const char* name, double& target) {
  std::string v = Getenv(name);
  if (v.empty()) return;
  char* end = nullptr;
  double n = std::strtod(v.c_str(), &end);
  // NaN fails n > 0 and infinity fails n < 1e9, both of which strtod would otherwise let through.
  // "0.5" passes.
  if (end && *end == '\0' && n > 0 && n < 1e9) {
    target = n;
  } else {
    base::Log("Ignoring", name, "(not a positive number):", v);
  }
}

// The JWT_TYPE values that sign with a private key.
bool IsKeyPairMethod(std::string_view type) {
  for (std::string_view m : {"RS256", "RS384", "RS512", "ES256", "ES384", "EdDSA"}) {
    if (type == m) return true;
  }
  return false;
}

std::string TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kBlanks);
  // An all-blank text has no first character to keep, so it must return before the positions are
  // used. For " a.b " b is 1 and e is 3, which gives a length of 3.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kBlanks);
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> SplitOrigins(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last piece has no comma after it, so comma becomes text.size() and start then passes it,
  // which ends the loop. With "a," the second round starts at 2, equal to the size, and yields an
  // empty piece that is dropped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string piece = TrimBlanks(std::string_view(text).substr(start, comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = comma + 1;
  }
  // A list with no usable entry, an unset variable included, means every origin, so the result is
  // never empty.
  if (out.empty()) out.push_back("*");
  return out;
}

void ReadVariables() {
  c::ADMIN_SECRET = Getenv("ADMIN_SECRET");
  c::ENV = Getenv("ENV");
  c::DATABASE_TYPE = Getenv("DATABASE_TYPE");
  c::DATABASE_URL = Getenv("DATABASE_URL");
  c::SMTP_HOST = Getenv("SMTP_HOST");
  c::SMTP_PORT = Getenv("SMTP_PORT");
  c::SENDER_EMAIL = Getenv("SENDER_EMAIL");
  c::MFA_ENCRYPTION_KEY = Getenv("MFA_ENCRYPTION_KEY");
  c::SENDER_PASSWORD = Getenv("SENDER_PASSWORD");
  c::JWT_SECRET = Getenv("JWT_SECRET");
  c::JWT_TYPE = Getenv("JWT_TYPE");
  c::JWT_PRIVATE_KEY = Getenv("JWT_PRIVATE_KEY");
  std::string url = Getenv("KEYVANE_URL");
  if (!url.empty() && url.back() == '/') url.pop_back();
  c::SetKeyvaneURL(url);
  c::PORT = Getenv("PORT");
  c::PORT_FILE = Getenv("PORT_FILE");
  c::BIND_ADDRESS = Getenv("BIND_ADDRESS");
  c::REDIS_URL = Getenv("REDIS_URL");
  c::COOKIE_NAME = Getenv("COOKIE_NAME");
  c::GOOGLE_CLIENT_ID = Getenv("GOOGLE_CLIENT_ID");
  c::GOOGLE_CLIENT_SECRET = Getenv("GOOGLE_CLIENT_SECRET");
  c::GITHUB_CLIENT_ID = Getenv("GITHUB_CLIENT_ID");
  c::GITHUB_CLIENT_SECRET = Getenv("GITHUB_CLIENT_SECRET");
  c::FACEBOOK_CLIENT_ID = Getenv("FACEBOOK_CLIENT_ID");
  c::FACEBOOK_CLIENT_SECRET = Getenv("FACEBOOK_CLIENT_SECRET");
  c::TWITTER_CLIENT_ID = Getenv("TWITTER_CLIENT_ID");
  c::TWITTER_CLIENT_SECRET = Getenv("TWITTER_CLIENT_SECRET");
  std::string uri = Getenv("FORGOT_PASSWORD_URI");
  if (!uri.empty() && uri.front() == '/') uri.erase(0, 1);
  c::FORGOT_PASSWORD_URI = uri;
  c::DISABLE_BASIC_AUTHENTICATION = Getenv("DISABLE_BASIC_AUTHENTICATION");
  c::DISABLE_EMAIL_VERICATION = Getenv("DISABLE_EMAIL_VERICATION");
  // The spelling an operator is likely to type counts too; the specified one wins when both are set.
  if (c::DISABLE_EMAIL_VERICATION.empty()) c::DISABLE_EMAIL_VERICATION = Getenv("DISABLE_EMAIL_VERIFICATION");

  // Operational settings of our own.
  Override("GOOGLE_AUTH_URL", c::GOOGLE_AUTH_URL);
  Override("GOOGLE_TOKEN_URL", c::GOOGLE_TOKEN_URL);
  Override("GOOGLE_USER_INFO_URL", c::GOOGLE_USER_INFO_URL);
  Override("GITHUB_AUTH_URL", c::GITHUB_AUTH_URL);
  Override("GITHUB_TOKEN_URL", c::GITHUB_TOKEN_URL);
  Override("GITHUB_USER_INFO_URL", c::GITHUB_USER_INFO_URL);
  Override("GITHUB_USER_EMAILS_URL", c::GITHUB_USER_EMAILS_URL);
  Override("SMTP_CA_FILE", c::SMTP_CA_FILE);
  // Read as a whole every time (not Override): an unset one goes back to its default.
  c::SMTP_SECURITY = Getenv("SMTP_SECURITY");
  if (c::SMTP_SECURITY.empty()) c::SMTP_SECURITY = "starttls";
  c::SMTP_INSECURE_SKIP_VERIFY = c::IsOn(Getenv("SMTP_INSECURE_SKIP_VERIFY"));
  c::SMTP_LOCAL_NAME = Getenv("SMTP_LOCAL_NAME");
  c::SMTP_USERNAME = Getenv("SMTP_USERNAME");
  Override("MAIL_TEMPLATES_DIR", c::MAIL_TEMPLATES_DIR);
  c::SENDER_NAME = std::getenv("SENDER_NAME") ? Getenv("SENDER_NAME") : "Keyvane";
  Override("REDIS_CA_FILE", c::REDIS_CA_FILE);
  if (Getenv("REDIS_REPLICA_WAIT_MS") == "0") {
    c::REDIS_REPLICA_WAIT_MS = 0;
  } else {
    OverrideNumber("REDIS_REPLICA_WAIT_MS", c::REDIS_REPLICA_WAIT_MS);
  }
  OverrideNumber("SMTP_CONNECT_TIMEOUT_SECONDS", c::SMTP_CONNECT_TIMEOUT_SECONDS);
  OverrideNumber("SMTP_TIMEOUT_SECONDS", c::SMTP_TIMEOUT_SECONDS);
  OverrideNumber("OAUTH_CONNECT_TIMEOUT_SECONDS", c::OAUTH_CONNECT_TIMEOUT_SECONDS);
  OverrideNumber("OAUTH_TIMEOUT_SECONDS", c::OAUTH_TIMEOUT_SECONDS);
  OverrideNumber("HTTP_IO_THREADS", c::HTTP_IO_THREADS);
  OverrideNumber("HTTP_WORKER_THREADS", c::HTTP_WORKER_THREADS);
  OverrideNumber("DATABASE_POOL_SIZE", c::DATABASE_POOL_SIZE);
  OverrideNumber("DATABASE_MAX_WAITING", c::DATABASE_MAX_WAITING);
  OverrideNumber("PASSWORD_QUEUE_SIZE", c::PASSWORD_QUEUE_SIZE);
  OverrideNumber("MAIL_WORKERS", c::MAIL_WORKERS);
  OverrideNumber("MAIL_QUEUE_SIZE", c::MAIL_QUEUE_SIZE);
  Override("JWT_AUDIENCE", c::JWT_AUDIENCE);
  Override("OAUTH_CLIENTS_FILE", c::OAUTH_CLIENTS_FILE);
  // 0 switches rotation off; fractions of a day are allowed (tests).
  if (Getenv("JWT_KEY_ROTATION_DAYS") == "0") {
    c::JWT_KEY_ROTATION_DAYS = 0;
  } else {
    OverrideDecimal("JWT_KEY_ROTATION_DAYS", c::JWT_KEY_ROTATION_DAYS);
  }
  OverrideDecimal("JWT_KEY_REFRESH_SECONDS", c::JWT_KEY_REFRESH_SECONDS);
  OverrideNumber("GRAPHQL_MAX_TOKENS", c::GRAPHQL_MAX_TOKENS);
  OverrideNumber("GRAPHQL_MAX_SELECTIONS", c::GRAPHQL_MAX_SELECTIONS);
  OverrideNumber("GRAPHQL_MAX_RESPONSE_BYTES", c::GRAPHQL_MAX_RESPONSE_BYTES);
  OverrideNumber("GRAPHQL_MAX_BODY_BYTES", c::GRAPHQL_MAX_BODY_BYTES);
  OverrideNumber("GRAPHQL_MAX_UPLOADS", c::GRAPHQL_MAX_UPLOADS);
  OverrideNumber("GRAPHQL_CACHE_BYTES", c::GRAPHQL_CACHE_BYTES);
  c::METRICS_TOKEN = Getenv("METRICS_TOKEN");
  c::LOG_HEALTH_REQUESTS = c::IsOn(Getenv("LOG_HEALTH_REQUESTS"));
  OverrideNumber("DATABASE_STATEMENT_TIMEOUT_SECONDS", c::DATABASE_STATEMENT_TIMEOUT_SECONDS);
  // Read as a whole every time: unset, it is on again.
  const std::string user_cache = Getenv("SQLITE_USER_CACHE");
  c::SQLITE_USER_CACHE = user_cache != "off";
  if (!user_cache.empty() && user_cache != "on" && user_cache != "off") {
    base::Log("Ignoring SQLITE_USER_CACHE (not \"on\" or \"off\"):", user_cache);
  }
  OverrideNumber("SHUTDOWN_GRACE_SECONDS", c::SHUTDOWN_GRACE_SECONDS);
  if (std::string format = Getenv("LOG_FORMAT"); !format.empty()) {
    if (format == "text" || format == "json") {
      c::LOG_FORMAT = format;
    } else {
      base::Log("Ignoring LOG_FORMAT (not \"text\" or \"json\"):", format);
    }
  }
  if (std::string level = Getenv("LOG_LEVEL"); !level.empty()) {
    if (base::LogLevel parsed; base::ParseLogLevel(level, parsed)) {
      c::LOG_LEVEL = level;
    } else {
      base::Log("Ignoring LOG_LEVEL (not \"debug\", \"info\", \"warning\" or \"error\"):", level);
    }
  }
  OverrideDecimal("SESSION_IDLE_DAYS", c::SESSION_IDLE_DAYS);
  OverrideDecimal("AUDIT_RETENTION_DAYS", c::AUDIT_RETENTION_DAYS);
  c::LOG_AUDIT = c::IsOn(Getenv("LOG_AUDIT"));
  c::WEBHOOK_ENCRYPTION_KEY = Getenv("WEBHOOK_ENCRYPTION_KEY");
  c::WEBHOOK_ALLOW_PRIVATE = c::IsOn(Getenv("WEBHOOK_ALLOW_PRIVATE"));
  // An empty TRUSTED_PROXIES trusts no proxy, so it is taken when set at all.
  if (std::getenv("TRUSTED_PROXIES")) c::TRUSTED_PROXIES = Getenv("TRUSTED_PROXIES");
  Override("RATE_LIMITS", c::RATE_LIMITS);
  OverrideNumber("LOGIN_MAX_FAILURES", c::LOGIN_MAX_FAILURES);
  OverrideNumber("LOGIN_WAIT_SECONDS", c::LOGIN_WAIT_SECONDS);
  OverrideNumber("LOGIN_MAX_WAIT_SECONDS", c::LOGIN_MAX_WAIT_SECONDS);
  OverrideNumber("LOGIN_MAX_FAILURES_PER_ACCOUNT", c::LOGIN_MAX_FAILURES_PER_ACCOUNT);
  Override("RATE_LIMIT_ADMIN_FAILURES", c::RATE_LIMIT_ADMIN_FAILURES);
  OverrideNumber("RATE_LIMIT_CLIENT_ENTRIES", c::RATE_LIMIT_CLIENT_ENTRIES);
  OverrideNumber("RATE_LIMIT_ACCOUNT_ENTRIES", c::RATE_LIMIT_ACCOUNT_ENTRIES);
  OverrideNumber("RATE_LIMIT_DEVICE_ENTRIES", c::RATE_LIMIT_DEVICE_ENTRIES);
  OverrideNumber("IPV6_CLIENT_PREFIX", c::IPV6_CLIENT_PREFIX);
  OverrideNumber("SESSION_MAX_PER_USER", c::SESSION_MAX_PER_USER);
  OverrideNumber("SESSION_MAX_IN_MEMORY", c::SESSION_MAX_IN_MEMORY);
  OverrideNumber("OAUTH_STATES_PER_CLIENT", c::OAUTH_STATES_PER_CLIENT);
  OverrideNumber("OAUTH_STATES_MAX", c::OAUTH_STATES_MAX);
  Override("WEBAUTHN_RP_ID", c::WEBAUTHN_RP_ID);
  Override("WEBAUTHN_ORIGINS", c::WEBAUTHN_ORIGINS);
  Override("RATE_LIMIT_PASSWORD", c::RATE_LIMIT_PASSWORD);
  Override("RATE_LIMIT_MAIL", c::RATE_LIMIT_MAIL);
  Override("RATE_LIMIT_MAIL_RECIPIENT", c::RATE_LIMIT_MAIL_RECIPIENT);
  Override("RATE_LIMIT_BROWSER", c::RATE_LIMIT_BROWSER);
  OverrideNumber("HTTP_HEADER_TIMEOUT_SECONDS", c::HTTP_HEADER_TIMEOUT_SECONDS);
  OverrideNumber("HTTP_BODY_TIMEOUT_SECONDS", c::HTTP_BODY_TIMEOUT_SECONDS);
  OverrideNumber("HTTP_IDLE_TIMEOUT_SECONDS", c::HTTP_IDLE_TIMEOUT_SECONDS);
  OverrideNumber("HTTP_MAX_CONNECTIONS", c::HTTP_MAX_CONNECTIONS);
  OverrideNumber("HTTP_MAX_CONNECTIONS_PER_CLIENT", c::HTTP_MAX_CONNECTIONS_PER_CLIENT);
  OverrideNumber("HTTP_MAX_BUFFERED_BYTES_PER_CLIENT", c::HTTP_MAX_BUFFERED_BYTES_PER_CLIENT);
  OverrideNumber("PASSWORD_MIN_LENGTH", c::PASSWORD_MIN_LENGTH);
  // bcrypt reads 72 bytes: a longer minimum would refuse every new password.
  if (c::PASSWORD_MIN_LENGTH > 72) {
    base::Log("Ignoring PASSWORD_MIN_LENGTH (above 72):", c::PASSWORD_MIN_LENGTH);
    c::PASSWORD_MIN_LENGTH = 8;
  }
}

// Whether `port` is a TCP port number, 1 to 65535, in decimal digits only.
bool IsPortNumber(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return false;
  int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

// A name EHLO can carry: letters, digits, "-" and "." (a host name), or an
// address literal in brackets.
bool IsEhloName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.front() == '[') {
    return name.back() == ']' && std::all_of(name.begin() + 1, name.end() - 1, [](char ch) {
             return std::isxdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == ':';
           });
  }
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.';
  });
}

// The mail settings that a mail would otherwise fail on, one by one, long
// after start-up (sign-up would say the mail was sent, and it never is).
std::optional<Stop> CheckMailSettings() {
  if (c::SMTP_SECURITY != "starttls" && c::SMTP_SECURITY != "tls" && c::SMTP_SECURITY != "none") {
    return Stop{2, "SMTP_SECURITY must be starttls, tls or none, not \"" + c::SMTP_SECURITY + "\""};
  }
  if (!c::SMTP_LOCAL_NAME.empty() && !IsEhloName(c::SMTP_LOCAL_NAME)) {
    return Stop{
        2, "SMTP_LOCAL_NAME is not a host name or an address in brackets: \"" + c::SMTP_LOCAL_NAME + "\""};
  }
  if (c::SMTP_HOST.empty()) return std::nullopt;
  if (c::SMTP_PORT.empty()) {
    return Stop{2, "SMTP_PORT is required with SMTP_HOST (587 for starttls, 465 for tls, 25 for a relay)"};
  }
  if (!IsPortNumber(c::SMTP_PORT)) {
    return Stop{2, "SMTP_PORT is not a port number (1 to 65535): \"" + c::SMTP_PORT + "\""};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Stop> ParseArgs(const std::vector<std::string>& args, std::vector<std::string>* rest) {
  std::string database_url, database_type, keyvane_url;
  flags::FlagSet set("keyvane");
  set.String("database_url", "", "Database connection string", &database_url);
  set.String("databse_type", "", "Database type, possible values are postgres,mysql,sqlit", &database_type);
  set.String("KEYVANE_URL", "", "URL for keyvane instance, eg: https://auth.example.com", &keyvane_url);
  flags::ParseResult parsed = set.Parse(args);
  switch (parsed.outcome) {
    case flags::ParseOutcome::kHelp: return Stop{0, set.Usage(), false};
    case flags::ParseOutcome::kError: return Stop{2, parsed.error + "\n" + set.Usage(), false};
    case flags::ParseOutcome::kOk: break;
  }
  if (rest) *rest = parsed.rest;
  if (!database_url.empty()) c::DATABASE_URL = database_url;
  if (!database_type.empty()) c::DATABASE_TYPE = database_type;
  if (!keyvane_url.empty()) c::SetKeyvaneURL(keyvane_url);  // taken exactly as given
  return std::nullopt;
}

std::optional<Stop> LoadSettings(const std::vector<std::string>& args, std::vector<std::string>* rest) {
  // 1. The .env file; the real environment wins over it.
  if (auto loaded = dotenv::Load(".env"); !loaded) {
    base::Info("Error loading .env file");  // no .env file is the normal case
    if (!loaded.error().IsNotFound()) base::Log(".env:", loaded.error().message());
  }
  // 2-3. Version and variables.
  c::VERSION = KEYVANE_BUILD_VERSION;
  ReadVariables();
  // 4. The administrator's secret is mandatory, even to print the option list.
  if (c::ADMIN_SECRET.empty()) return Stop{2, "root admin secret is required"};
  // 5. Mode.
  if (c::ENV.empty()) c::ENV = "production";
  c::IS_PROD = c::ENV == "production";
  // 6. Allowed origins.
  c::ALLOWED_ORIGINS = SplitOrigins(Getenv("ALLOWED_ORIGINS"));
  // 7. Command line.
  if (auto stop = ParseArgs(args, rest)) return stop;
  // 8. Database, then the signing key: a token signed with an empty key can be forged by anyone.
  if (c::DATABASE_URL.empty()) return Stop{2, "Database url is required"};
  if (c::DATABASE_TYPE.empty()) return Stop{2, "Database type is required"};
  // A key pair needs no shared secret: its private key is JWT_PRIVATE_KEY or one kept in the database.
  if (c::JWT_SECRET.empty() && !IsKeyPairMethod(c::JWT_TYPE)) return Stop{2, "jwt secret is required"};
  // Links in mails and redirects are built from KEYVANE_URL; filling it from
  // the first request's Host would let whoever sends that request choose them.
  if (c::IS_PROD && c::KeyvaneURL().empty()) return Stop{2, "KEYVANE_URL is required in production"};
  if (!c::JWT_TYPE.empty() && c::JWT_TYPE != "HS256" && c::JWT_TYPE != "HS384" && c::JWT_TYPE != "HS512" &&
      !IsKeyPairMethod(c::JWT_TYPE)) {
    return Stop{2, "unsupported jwt type: " + c::JWT_TYPE};
  }
  if (auto stop = CheckMailSettings()) return stop;
  // A short key would make every stored second factor as weak as it.
  if (!c::MFA_ENCRYPTION_KEY.empty() && c::MFA_ENCRYPTION_KEY.size() < 32) {
    return Stop{2, "MFA_ENCRYPTION_KEY must be at least 32 characters"};
  }
  // 9. Defaults.
  if (c::JWT_TYPE.empty()) c::JWT_TYPE = "HS256";
  if (c::COOKIE_NAME.empty()) c::COOKIE_NAME = "keyvane";
  if (c::DISABLE_BASIC_AUTHENTICATION.empty()) c::DISABLE_BASIC_AUTHENTICATION = "false";
  // 10. Email verification is off when no mail server is configured.
  if (c::DISABLE_EMAIL_VERICATION.empty() && c::DISABLE_BASIC_AUTHENTICATION == "false") {
    // A relay without AUTH (SMTP_SECURITY=none) needs no password.
    bool mail_configured = !c::SMTP_HOST.empty() && !c::SENDER_EMAIL.empty() &&
                           (!c::SENDER_PASSWORD.empty() || c::SMTP_SECURITY == "none");
    c::DISABLE_EMAIL_VERICATION = mail_configured ? "false" : "true";
  }
  return std::nullopt;
}

std::vector<std::string> InitEnv(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> rest;
  std::optional<Stop> stop = LoadSettings(args, &rest);
  if (!stop) return rest;
  if (stop->log_line) { base::FatalLine(stop->status, stop->message); }
  std::fputs(stop->message.c_str(), stderr);
  std::fflush(stderr);
  std::exit(stop->status);
}

}  // namespace keyvane::env
