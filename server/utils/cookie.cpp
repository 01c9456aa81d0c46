/*
 * Reads the cookie named by COOKIE_NAME from a request, turning an absent one into a NotFound
 * error.
 */
#include "server/utils/cookie.h"

#include "http/context.h"
#include "server/constants/constants.h"

namespace keyvane::utils {

base::Result<std::string> GetCookie(const http::Context& ctx) {
  std::optional<std::string> value = ctx.GetCookie(constants::COOKIE_NAME);
  if (!value) return base::Fail(base::Error::NotFound(std::string(kCookieNotFound)));
  return std::move(*value);
}

}  // namespace keyvane::utils
