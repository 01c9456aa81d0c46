/*
 * Turns a Redis URL into an Options value, or into an error with code kInvalidArgument. ParseURL
 * picks the way by scheme: the sentinel schemes go to ParseSentinel, which splits the text by
 * hand, and the others go through Boost.URL to ParseTCP or ParseUnix. These three start from a
 * default Options and overwrite what the URL gives, so parts left out keep the struct's defaults.
 * The first failing check returns, so the order of the checks decides which error a URL with
 * several faults gets.
 */
#include "redis/options.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "base/codec.h"

namespace redis {
namespace {

namespace urls = boost::urls;

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A decimal integer with an optional sign that fits an int.
bool ParseInt(std::string_view text, int& out) {
  // std::from_chars takes a minus sign but no plus, so the plus is stripped here. A digit must
  // follow it, or "+-1" would be read as -1.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return false;
  }
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // The number must end where the text ends: "1.5" stops at the dot and fails, while empty text
  // and the overflowing 99999999999 set ec.
  return ec == std::errc() && ptr == end;
}

base::Result<int> ParseDB(std::string_view text) {
  int db = 0;
  if (!ParseInt(text, db)) {
    return base::Fail("redis: invalid database number: \"" + std::string(text) + "\"",
                      base::ErrorCode::kInvalidArgument);
  }
  return db;
}

// Boost.URL returns both parts percent-decoded, so "p%40ss" is stored as "p@ss".
void SetUserInfo(const urls::url_view& u, Options& o) {
  if (!u.has_userinfo()) return;
  o.username = u.user();
  if (u.has_password()) o.password = u.password();
}

base::Result<Options> ParseTCP(const urls::url_view& u, bool tls) {
  Options o;
  o.network = Options::Network::kTcp;
  o.tls = tls;
  SetUserInfo(u, o);

  // host_address gives an IPv6 literal without its brackets, "::1" for "[::1]", which is the form
  // Options::host holds.
  std::string host = u.host_address();
  if (!host.empty()) o.host = std::move(host);
  if (u.has_port() && !u.port().empty()) {
    int port = 0;
    // The URL grammar admits any run of digits, so the range is checked here: 0 and 65536 both
    // fail.
    if (!ParseInt(u.port(), port) || port < 1 || port > 65535) {
      return base::Fail("redis: invalid port: " + std::string(u.port()), base::ErrorCode::kInvalidArgument);
    }
    o.port = u.port();
  }

  // The database number is the only path segment; empty segments do not count.
  std::string path = u.path();
  // These views point into path, which must stay unchanged while they are in use.
  std::vector<std::string_view> segments;
  // For "/7/" the empty pieces before the first slash and after the last are skipped, which leaves
  // the one segment "7".
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) segments.emplace_back(path.data() + start, slash - start);
    start = slash + 1;
  }
  if (segments.size() > 1) {
    return base::Fail("redis: invalid URL path: " + path, base::ErrorCode::kInvalidArgument);
  }
  if (segments.size() == 1) {
    auto db = ParseDB(segments[0]);
    if (!db) return std::unexpected(db.error());
    o.db = *db;
  }

  // Any non-empty query parameter, "?x" and "?=" included, is an option we refuse.
  std::string_view query = u.encoded_query();
  bool has_options = std::any_of(query.begin(), query.end(), [](char c) { return c != '&'; });
  if (has_options) return base::Fail("redis: no options supported", base::ErrorCode::kInvalidArgument);
  return o;
}

base::Result<Options> ParseUnix(const urls::url_view& u) {
  Options o;
  o.network = Options::Network::kUnix;
  std::string path = u.path();
  bool blank = std::all_of(path.begin(), path.end(), [](unsigned char c) { return std::isspace(c); });
  if (blank) return base::Fail("redis: empty unix socket path", base::ErrorCode::kInvalidArgument);
  o.path = std::move(path);
  SetUserInfo(u, o);
  // Boost.URL 1.81 iterates past the end of an empty query that a fragment
  // follows ("unix:///s?#x") and crashes; an empty query holds no db anyway.
  if (u.encoded_query().empty()) return o;
  for (auto param : u.params()) {
    if (param.key != "db") continue;
    // A db without a value leaves 0 and still ends the search, so "db=&db=5" gives 0.
    if (param.has_value && !param.value.empty()) {
      auto db = ParseDB(param.value);
      if (!db) return std::unexpected(db.error());
      o.db = *db;
    }
    break;  // the first db parameter counts
  }
  return o;
}

// Returns std::unexpected rather than a Result, so that functions with different Result types can
// return it directly.
std::unexpected<base::Error> Invalid(std::string message) {
  return base::Fail(std::move(message), base::ErrorCode::kInvalidArgument);
}

std::optional<std::string> Decode(std::string_view text) {
  return base::PercentDecode(text, base::PlusIs::kPlus);
}

// host[:port] or [v6-literal][:port], the port defaulting to 26379.
base::Result<Endpoint> ParseSentinelAddress(std::string_view text) {
  auto invalid = [&] { return Invalid("redis: invalid sentinel address: " + std::string(text)); };
  Endpoint e{"", "26379"};
  std::string_view port;
  // Brackets are needed because an IPv6 literal has colons itself. Without them "fe80::1" splits
  // at its first colon into host "fe80" and port ":1", and is refused.
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return invalid();
    e.host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return invalid();
      port = rest.substr(1);
    }
  } else {
    size_t colon = text.find(':');
    e.host = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (e.host.empty()) return invalid();
  if (!port.empty()) {
    int n = 0;
    // ParseInt accepts a sign, so "+1" has to be refused by the digit test. Storing the number
    // again as text drops leading zeros: "007" becomes "7".
    bool digits = std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!digits || !ParseInt(port, n) || n < 1 || n > 65535) return invalid();
    e.port = std::to_string(n);
  }
  return e;
}

// [user[:password]@]host1[:port1],host2[:port2]/MASTER_NAME[/db], after the scheme's "://".
// The list of hosts is no URL authority, so this is parsed here rather than by Boost.URL.
base::Result<Options> ParseSentinel(std::string_view rest, bool tls) {
  Options o;
  o.tls = tls;
  // The fragment is cut first, because a '?' after the '#' belongs to it and starts no query.
  rest = rest.substr(0, rest.find('#'));
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    if (std::any_of(query.begin(), query.end(), [](char c) { return c != '&'; }))
      return Invalid("redis: no options supported");
    rest = rest.substr(0, question);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  // The last '@' ends the user info and the first colon inside it ends the user, so "u:a:b@c@h"
  // gives the password "a:b@c" and the host "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = userinfo.find(':');
    auto user = Decode(userinfo.substr(0, colon));
    auto password = Decode(colon == std::string_view::npos ? "" : userinfo.substr(colon + 1));
    if (!user || !password) return Invalid("redis: invalid URL");
    o.username = std::move(*user);
    o.password = std::move(*password);
  }
  // The <= also visits the empty piece after a final comma or in an empty authority.
  // ParseSentinelAddress refuses it, so a list that passes holds at least one sentinel.
  for (size_t start = 0; start <= authority.size();) {
    size_t comma = std::min(authority.find(',', start), authority.size());
    auto endpoint = ParseSentinelAddress(authority.substr(start, comma - start));
    if (!endpoint) return std::unexpected(endpoint.error());
    o.sentinels.push_back(std::move(*endpoint));
    start = comma + 1;
  }

  std::vector<std::string_view> segments;
  for (size_t start = 0; start <= path.size();) {
    size_t next = std::min(path.find('/', start), path.size());
    if (next > start) segments.push_back(path.substr(start, next - start));
    start = next + 1;
  }
  if (segments.empty()) return Invalid("redis: sentinel URL needs a master name");
  if (segments.size() > 2) return Invalid("redis: invalid URL path: " + std::string(path));
  // Decoding comes after the split, so an encoded slash in the name does not divide the path.
  auto name = Decode(segments[0]);
  if (!name || name->empty()) return Invalid("redis: sentinel URL needs a master name");
  o.master_name = std::move(*name);
  if (segments.size() == 2) {
    auto db = ParseDB(segments[1]);
    if (!db) return std::unexpected(db.error());
    o.db = *db;
  }
  return o;
}

}  // namespace

base::Result<Options> ParseURL(std::string_view url) {
  // Sentinel URLs list several hosts, which no URL parser takes as an authority.
  for (auto [prefix, tls] : {std::pair{std::string_view("redis+sentinel://"), false},
                             std::pair{std::string_view("rediss+sentinel://"), true}}) {
    // The prefix alone is lowered for the comparison; the rest is passed on as written, so names
    // and passwords keep their case.
    if (url.size() >= prefix.size() && Lower(url.substr(0, prefix.size())) == prefix) {
      return ParseSentinel(url.substr(prefix.size()), tls);
    }
  }
  // A URI reference may lack a scheme, so "" and "//localhost" parse and are refused below with an
  // empty scheme in the text. The result is a view into url and holds no copy.
  auto parsed = urls::parse_uri_reference(url);
  // After an authority the path is empty or starts with "/"; the parser lets
  // "h:port/0" through as host "h" and path "port/0", so that is checked here.
  bool rootless_after_authority = parsed && parsed->has_authority() && !parsed->encoded_path().empty() &&
                                  !parsed->encoded_path().starts_with('/');
  if (!parsed || rootless_after_authority)
    return base::Fail("redis: invalid URL", base::ErrorCode::kInvalidArgument);
  const urls::url_view& u = *parsed;
  std::string scheme = Lower(u.scheme());
  if (scheme == "redis" || scheme == "rediss") return ParseTCP(u, scheme == "rediss");
  if (scheme == "unix") return ParseUnix(u);
  return base::Fail("redis: invalid URL scheme: " + scheme, base::ErrorCode::kInvalidArgument);
}

}  // namespace redis
