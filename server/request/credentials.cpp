/*
 * Tries the cookie, then the header; a failed cookie lookup is dropped, so callers see only the
 * header's error.
 */
#include "server/request/credentials.h"

#include "base/log.h"
#include "http/context.h"
#include "server/constants/messages.h"
#include "server/cookies/cookie.h"

namespace keyvane::request {

base::Result<std::string> GetAuthToken(const http::Context& ctx) {
  if (base::Result<std::string> cookie = cookies::GetCookie(ctx); cookie && !cookie->empty())
    return std::move(*cookie);
  base::Debug("cookie not found checking headers");  // routine for Bearer clients
  const std::string_view header = ctx.GetHeader("Authorization");
  if (header.empty()) return base::Fail(std::string(messages::kUnauthorized));
  constexpr std::string_view kBearer = "Bearer ";
  // A value of exactly "Bearer " is not empty, so it succeeds with an empty token.
  if (header.starts_with(kBearer)) return std::string(header.substr(kBearer.size()));
  return std::string(header);
}

}  // namespace keyvane::request
