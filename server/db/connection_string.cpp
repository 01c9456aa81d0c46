#include "server/db/connection_string.h"

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "server/db/remote_backend.h"

namespace keyvane::db {
namespace {

// The options a mysql:// URL may carry as query parameters: those the SOCI
// MySQL back end understands. Anything else is refused rather than ignored
// (a silently dropped TLS option would be worse than an error).
constexpr std::array<std::string_view, 10> kMysqlOptions{
    "charset",     "sslca",     "sslcert",         "sslkey",       "local_infile",
    "unix_socket", "reconnect", "connect_timeout", "read_timeout", "write_timeout"};

// libpq parses both of its forms (and reports their errors); it comes with
// the PostgreSQL back end's module. The result is rebuilt as a URL holding
// every option as a percent-encoded parameter: SOCI splits the string it is
// given at blanks and drops quotes, which a plain "key='a b'" value would not
// survive.
base::Result<std::string> PostgresConnectionString(std::string_view url, int connect_timeout) {
  base::Result<const RemoteBackend*> backend = LoadRemoteBackend(enums::DbType::kPostgres);
  if (!backend) return base::Fail(backend.error());
  std::vector<std::pair<std::string, std::string>> options;
  std::string error;
  if (!(*backend)->parse_options(std::string(url), options, error)) {
    return base::Fail(base::Error::Invalid("invalid postgres connection string: " + error));
  }
  std::string out = "postgresql://";
  char separator = '?';
  bool has_timeout = false;
  for (const auto& [key, value] : options) {
    if (key == "connect_timeout") has_timeout = true;
    out += separator;
    out += base::PercentEncode(key);
    out += '=';
    out += base::PercentEncode(value);
    separator = '&';
  }
  if (!has_timeout) {
    out += separator;
    out += "connect_timeout=";
    out += std::to_string(connect_timeout);
  }
  return out;
}

// SOCI's MySQL parser takes single-quoted values with backslash escapes.
std::string MysqlQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

base::Result<std::string> MysqlConnectionString(std::string_view url, int connect_timeout) {
  constexpr std::string_view kScheme = "mysql://";
  if (!url.starts_with(kScheme)) return std::string(url);  // SOCI's native form
  auto invalid = [&](std::string_view why) {
    return base::Fail(base::Error::Invalid("invalid mysql URL: " + std::string(why)));
  };
  std::string_view rest = url.substr(kScheme.size());
  std::string_view query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  std::vector<std::pair<std::string, std::string>> options;
  auto add = [&](std::string key, std::string_view raw) -> bool {
    std::optional<std::string> value = base::PercentDecode(raw);
    if (!value) return false;
    options.emplace_back(std::move(key), std::move(*value));
    return true;
  };
  // userinfo: everything before the last '@' (a password may hold an '@').
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::size_t colon = userinfo.find(':');
    if (!add("user", userinfo.substr(0, colon))) return invalid("bad percent-escape in the user name");
    if (colon != std::string_view::npos && !add("password", userinfo.substr(colon + 1))) {
      return invalid("bad percent-escape in the password");
    }
  }
  std::string_view host = rest;
  std::string_view port;
  if (host.starts_with('[')) {  // [IPv6]:port
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return invalid("unclosed '[' in the host");
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return invalid("junk after the host");
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!host.empty() && !add("host", host)) return invalid("bad percent-escape in the host");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      // The text is not repeated: a password holding an unescaped "/" ends up here.
      return invalid(
          "bad port (escape '/', '?', '#' and '@' in the user and password as %2F, %3F, %23, %40)");
    }
    options.emplace_back("port", std::to_string(value));
  }
  if (!path.empty() && !add("dbname", path)) return invalid("bad percent-escape in the database name");
  bool has_charset = false;
  bool has_timeout = false;
  for (const auto& [key, value] : base::SplitQuery(query)) {
    bool known = false;
    for (std::string_view k : kMysqlOptions) known = known || k == key;
    if (!known) return invalid("unsupported parameter \"" + std::string(key) + "\"");
    has_charset = has_charset || key == "charset";
    has_timeout = has_timeout || key == "connect_timeout";
    if (!add(std::string(key), value)) {
      return invalid("bad percent-escape in parameter \"" + std::string(key) + "\"");
    }
  }
  if (!has_charset) options.emplace_back("charset", "utf8mb4");
  if (!has_timeout) options.emplace_back("connect_timeout", std::to_string(connect_timeout));

  std::string out;
  for (const auto& [key, value] : options) {
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += MysqlQuote(value);
  }
  return out;
}

// SOCI's SQLite back end reads "db=..." options when the string holds them and
// takes the whole string as the file name otherwise; quoting the name keeps a
// name that contains "db=" a file name. SOCI's quotes have no escape, so a name
// holding a double quote goes as it is.
std::string SqliteConnectionString(std::string_view name) {
  if (name.find('"') != std::string_view::npos) return std::string(name);
  return "db=\"" + std::string(name) + "\"";
}

}  // namespace

base::Result<std::string> DriverConnectionString(enums::DbType type, std::string_view url,
                                                 int connect_timeout) {
  switch (type) {
    case enums::DbType::kPostgres: return PostgresConnectionString(url, connect_timeout);
    case enums::DbType::kMysql: return MysqlConnectionString(url, connect_timeout);
    case enums::DbType::kSqlit: return SqliteConnectionString(url);
  }
  return base::Fail(base::Error::Invalid("unknown database type"));
}

bool IsPrivateMemoryDatabase(std::string_view name) {
  if (name.empty() || name == ":memory:") return true;
  if (!name.starts_with("file:")) return false;
  bool memory = name.starts_with("file::memory:") || name.find("mode=memory") != std::string_view::npos;
  return memory && name.find("cache=shared") == std::string_view::npos;
}

}  // namespace keyvane::db
