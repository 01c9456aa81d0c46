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

#include <string>
#include <string_view>

namespace keyvane::utils {

// The host of `host` ("host[:port]", as the Host header carries it), without
// user information and port; an IPv6 literal without its brackets. Letter case
// is kept. "localhost" for an unreadable value.
std::string GetHostName(std::string_view host);

// The domain of a URL or of a host with an optional port: the host itself when
// it has one label, or two labels of which the first is not "www"; the second
// label of "www.<label>"; otherwise the last two labels. When those last two
// labels are a public suffix (co.uk, github.io, vercel.app, per the Public
// Suffix List), the registrable domain instead (shop.co.uk, myapp.vercel.app),
// since two labels would then stand for every site under the suffix. IP
// literals keep the label rule. Logs "=> host <host>" for every readable value;
// an unreadable one gives "localhost" without a log line.
std::string GetDomainName(std::string_view uri);

// True when `url` is an http or https address (scheme in any letter case) and
// either ALLOWED_ORIGINS is the single entry "*", or its host can be read and
// matches an entry of ALLOWED_ORIGINS: a name by the domain rule of
// GetDomainName, an IP literal (in the URL or in the entry) only as a whole,
// since the last-two-labels rule would make 10.0.0.1 a neighbour of 99.0.0.1.
// Port and path play no part. Logs one "=> host" line for the URL and one per
// entry examined.
bool IsValidRedirectURL(std::string_view url);

// True when `host` ("host[:port]", as the Host header carries it, no user
// information) names, letter case aside, the very host of an entry of
// ALLOWED_ORIGINS; ports play no part and "*" lists nothing. Decides whether
// a mailed link or the verify redirect may use the request's host.
bool IsListedHost(std::string_view host);

}  // namespace keyvane::utils
