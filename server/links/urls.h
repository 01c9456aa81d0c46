// Host, domain and redirect checks over request values (Host and Origin
// headers, redirect URLs, the entries of ALLOWED_ORIGINS).
//
// A value is read as the authority of a URL (RFC 3986: optional user
// information, a host, an optional port); GetDomainName also takes a full URL
// "scheme://authority[/path][?query][#fragment]". A value that cannot be read so
// (white space, control characters, a port that is not all digits, characters
// that may not stand in a host) gives "localhost". None of the functions fails.
//
// Stateless apart from the log line of GetDomainName; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyvane::links {

// The host of `host` ("host[:port]", as the Host header carries it), without
// user information and port; an IPv6 literal without its brackets. Letter case
// is kept. "localhost" for an unreadable value.
std::string GetHostName(std::string_view host);

// The domain (site) of a URL or of a host with an optional port: the host
// itself when it has one label, or two labels of which the first is not "www";
// the second label of "www.<label>"; for three labels or more, the registrable
// domain under the whole Public Suffix List, private section included, and
// whatever the number of labels of the suffix (a.b.example.com gives
// example.com, x.y.z gives y.z, shop.co.uk and myapp.s3.amazonaws.com stay
// whole), or the host itself when it is a public suffix. IP literals and names
// with an empty label keep the last-two-labels rule. Logs "=> host <host>" for every readable value;
// an unreadable one gives "localhost" without a log line.
std::string GetDomainName(std::string_view uri);

// An origin (RFC 6454): scheme and host in lower case, and the port, the
// scheme's default (80, 443; 0 for other schemes) when none is written.
struct Origin {
  std::string scheme;
  std::string host;  // an IPv6 literal keeps its brackets
  int port = 0;

  // "scheme://host", with ":port" unless it is the scheme's default.
  std::string Serialize() const;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of a URL "scheme://authority[/path][?query][#fragment]"; nothing
// for a value without scheme and authority, with user information, with an
// empty host or with a port above 65535.
std::optional<Origin> ParseOrigin(std::string_view url);

// True when `url` is an http or https address (scheme in any letter case) and
// either ALLOWED_ORIGINS is the single entry "*", or its host can be read and
// an entry of ALLOWED_ORIGINS grants it:
//   - an entry written as an origin ("https://app.example.com",
//     "http://localhost:3000") grants exactly that scheme, host and port (a
//     path in the entry plays no part);
//   - a bare host ("example.com", "localhost:3000") grants its whole site, by
//     the domain rule of GetDomainName, whatever the scheme and port; a bare IP
//     literal grants only itself, since the last-two-labels rule would make
//     10.0.0.1 a neighbour of 99.0.0.1.
// The path of `url` plays no part. Logs one "=> host" line for the URL and one
// per bare-host entry examined.
bool IsValidRedirectURL(std::string_view url);

// The base "scheme://host[:port]" for links to the host `request_host`
// ("host[:port]", as the Host header carries it) when an entry of
// ALLOWED_ORIGINS names that host (letter case aside; "*" names none): the
// entry's own scheme, host and port, never the request's port. A bare-host
// entry takes `default_scheme` and the port written in it, if any. Of several
// entries naming the host, the one on the request's port, else the first.
// Nothing when no entry names the host.
std::optional<std::string> ListedBaseFor(std::string_view request_host, std::string_view default_scheme);

// True when `url` is KEYVANE_URL (origin and path alike, one trailing "/"
// aside, no query or fragment) or exactly the origin of an entry of
// ALLOWED_ORIGINS written as an origin (no path beyond "/").
bool IsServerOrListedOrigin(std::string_view url);

// True when `url` is this server's own authorization endpoint, KEYVANE_URL
// followed by "/oauth2/authorize" and nothing or a query: where the hosted
// page sends the browser back during an OpenID sign-in, whatever
// ALLOWED_ORIGINS lists.
bool IsOwnAuthorizeURL(std::string_view url);

// The sources a page may send forms to besides itself, as CSP source
// expressions: the origin of KEYVANE_URL and of every entry of ALLOWED_ORIGINS
// ("*" aside; a bare host as "host[:port]"). Entries whose host holds other
// characters than letters, digits, "-" and "." (or an IPv6 literal) are left
// out, so that nothing from the setting can end the header's directive.
std::vector<std::string> ListedSources();

}  // namespace keyvane::links
