// The cross-origin middleware of every request.
#pragma once

#include "http/context.h"

namespace keyvane::handlers {

// The header values it sets.
inline constexpr const char* kAllowHeaders =
    "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
    "Cache-Control, "
    "X-Requested-With";
inline constexpr const char* kAllowMethods = "POST, OPTIONS, GET, PUT";

// With ALLOWED_ORIGINS "*": Access-Control-Allow-Origin "*" and no
// credentials. Otherwise Access-Control-Allow-Origin is the request's Origin
// when IsValidRedirectURL accepts it (an entry written as an origin grants
// exactly that origin, a bare host its site), and absent when the request has
// no Origin; Access-Control-Allow-Credentials "true". Always
// Access-Control-Allow-Headers and
// Access-Control-Allow-Methods, each replacing an earlier value. An OPTIONS
// request then ends with 204 and no body, on every path; any other request
// goes on (from a refused origin it is still served, only without
// Access-Control-Allow-Origin).
http::Handler CORSMiddleware();

}  // namespace keyvane::handlers
