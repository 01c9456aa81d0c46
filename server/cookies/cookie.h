// The session cookie: it carries the access token to the browser. Named by
// COOKIE_NAME; Path "/", Domain the request's host without port, HttpOnly,
// SameSite=None; no Expires. SetCookie gives it Max-Age 3600 (the access token's
// lifetime) and Secure; DeleteCookie sends it empty with Max-Age 0, Secure only
// in production (IS_PROD). A host that is not a valid cookie domain (an IPv6
// literal) is left out of Domain by the HTTP layer, which logs that, so the
// cookie binds to the exact host.
//
// Thread safety: the writers take ctx.mutex() around the response change (root
// fields of one query may set cookies at the same time); do not call them with
// that mutex held. GetCookie only reads the request.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace http {
class Context;
}  // namespace http

namespace keyvane::cookies {

inline constexpr std::string_view kCookieNotFound = "cookie not found";

// The value of the request's COOKIE_NAME cookie (URL query unescaped). Fails
// with a not-found error (kCookieNotFound) when the request carries none; a
// cookie that is present but empty gives "".
base::Result<std::string> GetCookie(const http::Context& ctx);

// Adds the session cookie holding `token` to the response, after the log line
// "=> host <host>" (the request's host without port).
void SetCookie(http::Context& ctx, std::string_view token);

// Adds the deleting session cookie (empty value, Max-Age=0) to the response.
void DeleteCookie(http::Context& ctx);

}  // namespace keyvane::cookies
