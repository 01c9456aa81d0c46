#include "server/handlers/cors.h"

#include "server/constants/constants.h"
#include "server/links/urls.h"

namespace keyvane::handlers {
namespace {

// Endpoints that any site may call, always without the user's cookie: the
// OpenID provider's token and userinfo endpoints and its public documents.
bool OpenToEveryOrigin(std::string_view path) {
  return path == "/oauth2/token" || path == "/oauth2/userinfo" || path == "/.well-known/jwks.json" ||
         path == "/oauth2/jwks" || path == "/.well-known/openid-configuration" ||
         path == "/.well-known/oauth-authorization-server";
}

}  // namespace

http::Handler CORSMiddleware() {
  return [](http::Context& c) {
    std::string origin(c.GetHeader("Origin"));
    const auto& allowed = constants::ALLOWED_ORIGINS;
    http::Headers& headers = c.response().headers;
    if ((allowed.size() == 1 && allowed[0] == "*") || OpenToEveryOrigin(c.Path())) {
      // Every site may read answers, but never with the user's cookie:
      // credentials go only to origins listed by name.
      headers.Set("Access-Control-Allow-Origin", "*");
    } else {
      // A request without Origin is no cross-origin read: nothing to allow.
      if (!origin.empty() && links::IsValidRedirectURL(origin))
        headers.Set("Access-Control-Allow-Origin", origin);
      headers.Set("Access-Control-Allow-Credentials", "true");
    }
    headers.Set("Access-Control-Allow-Headers", kAllowHeaders);
    headers.Set("Access-Control-Allow-Methods", kAllowMethods);
    if (c.Method() == "OPTIONS") {
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

}  // namespace keyvane::handlers
