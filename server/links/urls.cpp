#include "server/links/urls.h"

#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/log.h"
#include "server/constants/constants.h"

namespace keyvane::links {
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

// The Public Suffix List, both sections (ICANN and private): the newest of the
// system's list (Debian's publicsuffix package) and libpsl's own copy. Loaded
// once; read-only afterwards, so shared by all threads. Null when no list can
// be had at all.
const psl_ctx_t* PublicSuffixes() {
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* ctx = psl_latest(nullptr);
    if (!ctx) ctx = psl_builtin();
    if (!ctx) base::Log("No Public Suffix List found: every host counts as a site of its own");
    return ctx;
  }();
  return psl;
}

// The registrable domain of a name of three or more labels (the public suffix
// and one label more, taken from `host` so that letter case stays), or the whole
// host when it is itself a public suffix or no list is loaded.
std::string RegistrableDomain(std::string_view host, size_t label_count) {
  if (!PublicSuffixes()) return std::string(host);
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

int DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// Characters a host may bring into a header such as Content-Security-Policy.
bool IsPlainHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    return host.back() == ']' && std::all_of(host.begin() + 1, host.end() - 1, [](unsigned char c) {
             return std::isxdigit(c) || c == ':' || c == '.';
           });
  }
  return std::all_of(host.begin(), host.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

// A bare-host entry of ALLOWED_ORIGINS ("example.com", "localhost:3000") read
// as an origin of `scheme`: its port when written, else the scheme's default.
std::optional<Origin> BareHostOrigin(std::string_view entry, std::string_view scheme) {
  auto a = urls::parse_authority(entry);
  if (!a || a->has_userinfo()) return std::nullopt;
  Origin o{std::string(scheme), Lower(a->encoded_host()), DefaultPort(scheme)};
  if (a->has_port() && !a->port().empty()) o.port = a->port_number();
  if (o.host.empty() || (a->has_port() && !a->port().empty() && o.port == 0)) return std::nullopt;
  return o;
}

std::string_view TrimOneSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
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
  // IP literals and names with empty labels ("a.b.c.") keep the label rule.
  if (h->is_ip || last.empty() || second.empty()) return std::string(second) + "." + std::string(last);
  // The site under the whole list, whatever the number of labels of its suffix
  // (x.y.z gives y.z, myapp.s3.amazonaws.com stays whole).
  return RegistrableDomain(host, labels.size());
}

std::optional<Origin> ParseOrigin(std::string_view url) {
  if (!HasScheme(url)) return std::nullopt;
  auto u = urls::parse_uri(url);
  if (!u || !u->has_authority() || u->has_userinfo() ||
      (!u->encoded_path().empty() && !u->encoded_path().starts_with('/'))) {
    return std::nullopt;
  }
  Origin o{Lower(u->scheme()), Lower(u->encoded_host()), 0};
  o.port = DefaultPort(o.scheme);
  if (u->has_port() && !u->port().empty()) {
    o.port = u->port_number();
    if (o.port == 0) return std::nullopt;  // out of range
  }
  if (o.host.empty()) return std::nullopt;
  return o;
}

std::string Origin::Serialize() const {
  std::string out = scheme + "://" + host;
  if (port != DefaultPort(scheme)) out += ":" + std::to_string(port);
  return out;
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
  const std::optional<Origin> origin = ParseOrigin(url);
  std::string domain = GetDomainName(url);
  for (const std::string& entry : origins) {
    // An entry written as an origin grants that origin alone: a site may hold
    // hosts (and ports, and plain http) that its owner does not trust.
    if (HasScheme(entry)) {
      if (origin && origin == ParseOrigin(entry)) return true;
      continue;
    }
    const std::optional<Host> entry_host = HostOf(entry, false);
    if (entry_host && (entry_host->is_ip || host->is_ip)) {
      if (entry_host->is_ip && host->is_ip && Lower(entry_host->name) == Lower(host->name)) return true;
      continue;
    }
    if (GetDomainName(entry) == domain) return true;
  }
  return false;
}

std::optional<std::string> ListedBaseFor(std::string_view request_host, std::string_view default_scheme) {
  auto authority = urls::parse_authority(request_host);
  if (!authority || authority->has_userinfo()) return std::nullopt;
  const std::string name = Lower(authority->encoded_host());
  if (name.empty()) return std::nullopt;
  const int port = authority->has_port() && !authority->port().empty() ? authority->port_number() : -1;
  std::optional<Origin> found;
  for (const std::string& entry : constants::ALLOWED_ORIGINS) {
    if (entry == "*") continue;
    std::optional<Origin> o = HasScheme(entry) ? ParseOrigin(entry) : BareHostOrigin(entry, default_scheme);
    if (!o || o->host != name || !IsPlainHost(o->host)) continue;
    // Of several entries for this host, the one on the port the request came
    // through; the port itself is always the entry's.
    if (o->port == port) return o->Serialize();
    if (!found) found = std::move(o);
  }
  if (!found) return std::nullopt;
  return found->Serialize();
}

bool IsOwnAuthorizeURL(std::string_view url) {
  std::string base = constants::KeyvaneURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return false;
  base += "/oauth2/authorize";
  if (!url.starts_with(base)) return false;
  url.remove_prefix(base.size());
  return url.empty() || url.front() == '?';
}

bool IsServerOrListedOrigin(std::string_view url) {
  const std::optional<Origin> origin = ParseOrigin(url);
  if (!origin) return false;
  auto u = urls::parse_uri(url);
  if (u->has_query() || u->has_fragment()) return false;
  std::string_view path = TrimOneSlash(u->encoded_path());

  const std::string server = constants::KeyvaneURL();
  if (!server.empty() && origin == ParseOrigin(server)) {
    auto s = urls::parse_uri(server);
    if (s && !s->has_query() && !s->has_fragment() && path == TrimOneSlash(s->encoded_path())) return true;
  }
  if (!path.empty()) return false;
  for (const std::string& entry : constants::ALLOWED_ORIGINS) {
    if (HasScheme(entry) && origin == ParseOrigin(entry)) return true;
  }
  return false;
}

std::vector<std::string> ListedSources() {
  std::vector<std::string> out;
  auto add = [&](std::string text) {
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  auto add_origin = [&](const std::optional<Origin>& o) {
    if (o && (o->scheme == "http" || o->scheme == "https") && IsPlainHost(o->host)) add(o->Serialize());
  };
  add_origin(ParseOrigin(constants::KeyvaneURL()));
  for (const std::string& entry : constants::ALLOWED_ORIGINS) {
    if (entry == "*") continue;
    if (HasScheme(entry)) {
      add_origin(ParseOrigin(entry));
      continue;
    }
    // A bare host without a scheme: a source that matches the page's own
    // scheme and its upgrade to https.
    std::optional<Origin> o = BareHostOrigin(entry, "");
    if (!o || !IsPlainHost(o->host)) continue;
    add(o->port ? o->host + ":" + std::to_string(o->port) : o->host);
  }
  return out;
}

}  // namespace keyvane::links
