// The credential a request carries: the access token, from the session cookie
// (server/cookies/cookie.h) or the Authorization header. Reads the request only.
#pragma once

#include <string>

#include "base/error.h"

namespace http {
class Context;
}  // namespace http

namespace keyvane::request {

// The token of the request: the COOKIE_NAME cookie when it is present and not
// empty; otherwise (after the log line "cookie not found checking headers") the
// first Authorization header, minus a leading "Bearer " (exactly that case and
// one space; any other value is taken whole). Fails with "unauthorized" when
// that header is absent or empty. The token itself is not examined.
base::Result<std::string> GetAuthToken(const http::Context& ctx);

}  // namespace keyvane::request
