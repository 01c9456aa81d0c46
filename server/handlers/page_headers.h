// Headers of the HTML pages the server renders itself (the hosted login page
// at /app and the explorer at /): a Content-Security-Policy that lets no other
// site frame the page and sends its forms only to this server and the listed
// origins, and the older headers that say the same to older browsers.
//
// Reads settings only (KEYVANE_URL under its lock); safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"

namespace keyvane::handlers {

// "form-action 'self'" followed by the origin of KEYVANE_URL and every entry
// of ALLOWED_ORIGINS that can stand in the header (links::ListedSources).
std::string FormActionDirective();

// The same sources for connect-src: where the hosted page may send its API
// requests.
std::string ConnectSources();

// Sets Content-Security-Policy to `policy` (the page's own directives, each
// ending in "; ") followed by frame-ancestors 'none', base-uri 'none' and the
// form-action directive, and X-Frame-Options DENY, X-Content-Type-Options
// nosniff and Referrer-Policy no-referrer.
void SetPageHeaders(http::Context& c, std::string_view policy);

// "'sha256-<base64>'": the CSP source that allows an inline script or style
// whose text is exactly `text`.
std::string InlineHashSource(std::string_view text);

}  // namespace keyvane::handlers
