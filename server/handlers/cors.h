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

// Sets Access-Control-Allow-Origin to the request's Origin (empty when it has
// none) when the origin is allowed (ALLOWED_ORIGINS is "*", or
// IsValidRedirectURL accepts it, or there is no Origin), and always
// Access-Control-Allow-Credentials "true", Access-Control-Allow-Headers and
// Access-Control-Allow-Methods, each replacing an earlier value. An OPTIONS
// request then ends with 204 and no body, on every path; any other request
// goes on (from a refused origin it is still served, only without
// Access-Control-Allow-Origin).
http::Handler CORSMiddleware();

}  // namespace keyvane::handlers
