#include "server/handlers/cors.h"

#include "server/constants/constants.h"
#include "server/utils/urls.h"

namespace keyvane::handlers {

http::Handler CORSMiddleware() {
  return [](http::Context& c) {
    std::string origin(c.GetHeader("Origin"));
    const auto& allowed = constants::ALLOWED_ORIGINS;
    bool origin_allowed =
        origin.empty() || (allowed.size() == 1 && allowed[0] == "*") || utils::IsValidRedirectURL(origin);
    http::Headers& headers = c.response().headers;
    // An allowed request without Origin gets the header with an empty value.
    if (origin_allowed) headers.Set("Access-Control-Allow-Origin", origin);
    headers.Set("Access-Control-Allow-Credentials", "true");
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
