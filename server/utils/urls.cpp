#include "server/utils/urls.h"

#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/log.h"
#include "server/constants/constants.h"

namespace keyvane::utils {
namespace {

namespace urls = boost::urls;

struct Host {
  std::string name;
  bool is_ip = false;  // IPv4, IPv6 or IPvFuture literal
};

Host FromAuthority(const urls::authority_view& a) {
  return Host{std::string(a.encoded_host_address()), a.host_type() != urls::host_type::name};
}

// True when `value` starts with "scheme://" (RFC 3986 scheme characters).
bool HasScheme(std::string_view value) {
  size_t sep = value.find("://");
  if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(value[0])))
    return false;
  return std::all_of(value.begin(), value.begin() + sep,
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// The host of `value` read as an authority, or, with `allow_url`, of a full URL.
std::optional<Host> HostOf(std::string_view value, bool allow_url) {
  if (allow_url && HasScheme(value)) {
    auto u = urls::parse_uri(value);
    // After an authority a path is empty or starts with "/"; the parser lets
    // "h:abc/x" through as host "h" and path "abc/x", so that is checked here.
    if (!u || !u->has_authority() || (!u->encoded_path().empty() && !u->encoded_path().starts_with('/'))) {
      return std::nullopt;
    }
    return FromAuthority(u->authority());
  }
  auto a = urls::parse_authority(value);
  if (!a) return std::nullopt;
  return FromAuthority(*a);
}

std::vector<std::string_view> Labels(std::string_view host) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    labels.push_back(
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The Public Suffix List: the newest of the system's list and libpsl's own copy.
// Loaded once; read-only afterwards, so shared by all threads.
const psl_ctx_t* PublicSuffixes() {
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* ctx = psl_latest(nullptr);
    return ctx ? ctx : psl_builtin();
  }();
  return psl;
}

// The domain of a host of three or more labels whose last two labels form a
// public suffix: its registrable domain (the suffix and one label more, taken
// from `host` so that letter case stays), or the whole host when it is itself
// a public suffix.
std::string RegistrableDomain(std::string_view host, size_t label_count) {
  std::string lower = Lower(host);
  const char* registrable = psl_registrable_domain(PublicSuffixes(), lower.c_str());
  if (!registrable) return std::string(host);
  size_t keep = Labels(registrable).size();
  std::vector<std::string_view> labels = Labels(host);
  std::string out;
  for (size_t i = label_count - keep; i < label_count; ++i) {
    if (!out.empty()) out += '.';
    out += labels[i];
  }
  return out;
}

}  // namespace

std::string GetHostName(std::string_view host) {
  // The requests to one server name the same host nearly always: each thread
  // keeps its last answer, so a Host header is parsed once, not per request.
  thread_local std::string last_host;
  thread_local std::string last_name;
  if (!last_name.empty() && host == last_host) return last_name;
  auto h = HostOf(host, false);
  last_name = h ? h->name : "localhost";
  last_host = host;
  return last_name;
}

std::string GetDomainName(std::string_view uri) {
  auto h = HostOf(uri, true);
  if (!h) return "localhost";
  const std::string& host = h->name;
  base::Debug("=> host", host);

  std::vector<std::string_view> labels = Labels(host);
  if (labels.size() == 1) return host;
  if (labels.size() == 2) return labels[0] == "www" ? std::string(labels[1]) : host;

  std::string_view last = labels[labels.size() - 1];
  std::string_view second = labels[labels.size() - 2];
  std::string last_two = std::string(second) + "." + std::string(last);
  if (!h->is_ip && PublicSuffixes() && !last.empty() && !second.empty() &&
      psl_is_public_suffix(PublicSuffixes(), Lower(last_two).c_str())) {
    return RegistrableDomain(host, labels.size());
  }
  return last_two;
}

bool IsValidRedirectURL(std::string_view url) {
  // Other schemes (javascript:, data:, custom app schemes) are no place to send
  // a browser with a fresh session, whatever the origins allow.
  const std::string scheme = Lower(url.substr(0, url.find(':')));
  if (scheme != "http" && scheme != "https") return false;
  const std::vector<std::string>& origins = constants::ALLOWED_ORIGINS;
  if (origins.size() == 1 && origins[0] == "*") return true;
  // A value whose host cannot be read would count as "localhost" below, and so
  // pass wherever a localhost origin is allowed although a browser reads it as
  // another site ("//evil.example/", "https:evil.example", "evil.example/x").
  const std::optional<Host> host = HostOf(url, true);
  if (!host) return false;
  std::string domain = GetDomainName(url);
  for (const std::string& origin : origins) {
    const std::optional<Host> entry = HostOf(origin, true);
    if (entry && (entry->is_ip || host->is_ip)) {
      if (entry->is_ip && host->is_ip && Lower(entry->name) == Lower(host->name)) return true;
      continue;
    }
    if (GetDomainName(origin) == domain) return true;
  }
  return false;
}

bool IsListedHost(std::string_view host) {
  auto authority = urls::parse_authority(host);
  if (!authority || authority->has_userinfo()) return false;
  const std::string name = Lower(FromAuthority(*authority).name);
  if (name.empty()) return false;
  for (const std::string& origin : constants::ALLOWED_ORIGINS) {
    if (origin == "*") continue;
    const std::optional<Host> entry = HostOf(origin, true);
    if (entry && Lower(entry->name) == name) return true;
  }
  return false;
}

}  // namespace keyvane::utils
