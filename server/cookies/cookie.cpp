/*
 * Writes the session cookie into a response and reads it back from a request. Setting and deleting
 * both start from one shared cookie and then add their own value, Max-Age and Secure.
 */
#include "server/cookies/cookie.h"

#include <mutex>

#include "base/log.h"
#include "http/context.h"
#include "server/constants/constants.h"
#include "server/tokens/auth_token.h"
#include "server/links/urls.h"

namespace keyvane::cookies {

base::Result<std::string> GetCookie(const http::Context& ctx) {
  std::optional<std::string> value = ctx.GetCookie(constants::COOKIE_NAME);
  if (!value) return base::Fail(base::Error::NotFound(std::string(kCookieNotFound)));
  return std::move(*value);
}

namespace {

// Browsers replace a stored cookie only when name, domain and path all match. Both writers take
// these three from here, so a deletion hits the cookie set earlier for the same host.
http::Cookie SessionCookie(std::string host) {
  http::Cookie cookie;
  cookie.name = constants::COOKIE_NAME;
  cookie.path = "/";
  cookie.domain = std::move(host);
  cookie.http_only = true;
  cookie.same_site = http::SameSite::kNone;
  return cookie;
}

}  // namespace

void SetCookie(http::Context& ctx, std::string_view token) {
  std::string host = links::GetHostName(ctx.GetHeader("Host"));
  base::Debug("=> host", host);
  http::Cookie cookie = SessionCookie(std::move(host));
  cookie.value = token;
  cookie.max_age = tokens::kAccessTokenLifetimeSeconds;
  cookie.secure = true;
  std::lock_guard<std::mutex> lock(ctx.mutex());
  ctx.SetCookie(cookie);
}

void DeleteCookie(http::Context& ctx) {
  http::Cookie cookie = SessionCookie(links::GetHostName(ctx.GetHeader("Host")));
  cookie.max_age = 0;
  cookie.secure = constants::IS_PROD;
  std::lock_guard<std::mutex> lock(ctx.mutex());
  ctx.SetCookie(cookie);
}

}  // namespace keyvane::cookies
