#include "server/handlers/cors.h"

#include "server/constants/constants.h"
#include "server/links/urls.h"

namespace keyvane::handlers {

http::Handler CORSMiddleware() {
  return [](http::Context& c) {
    std::string origin(c.GetHeader("Origin"));
    const auto& allowed = constants::ALLOWED_ORIGINS;
    http::Headers& headers = c.response().headers;
    if (allowed.size() == 1 && allowed[0] == "*") {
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
