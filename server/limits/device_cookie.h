// The device cookie: proof that this browser signed in to an account
// before, so that its login attempts count on a budget of their own rather
// than the account's shared one, which anyone guessing the account's
// password drains (OWASP, "Slow Down Online Guessing Attacks with Device
// Cookies").
//
// Its value is "<issued>.<nonce>.<mac>": the Unix second it was issued, 16
// random bytes and an HMAC-SHA256 over both and the account's lower-cased
// address, all base64url. The key is derived from JWT_SECRET, so nobody
// without the server's secret can make one, and a cookie names no account
// in the clear. It lives a year (Max-Age), HttpOnly and Secure like the
// session cookie, and is renewed by every successful login.
//
// Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {
class Context;
}  // namespace http

namespace keyvane::limits {

inline constexpr std::string_view kDeviceCookie = "keyvane_device";
inline constexpr std::int64_t kDeviceCookieLifetimeSeconds = 365 * 86400;

// A fresh cookie value for the account `email` issued at `now`; empty when
// there is no key (JWT_SECRET unset) or no randomness.
std::string NewDeviceCookieValue(std::string_view email, std::int64_t now);

// The device that `value` names, when it is a cookie this server made for
// `email` (letter case aside) within the last year; nullopt otherwise.
std::optional<std::string> DeviceOf(std::string_view value, std::string_view email, std::int64_t now);

// Adds a fresh device cookie for `email` to the response (after the session
// cookie). Takes ctx.mutex() around the change; do not call it holding that.
void SetDeviceCookie(http::Context& ctx, std::string_view email, std::int64_t now);

}  // namespace keyvane::limits
