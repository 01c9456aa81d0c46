// The administrator's operations: the check that the request is the
// administrator's, with wrong secrets counted as failed attempts of the client.
#pragma once

#include <any>

#include "base/error.h"

namespace http {
class Context;
}  // namespace http

namespace keyvane::resolvers {

// Succeeds when the request's "x-keyvane-admin-secret" is ADMIN_SECRET.
// Fails with messages::kUnauthorized otherwise, and with the limits' refusal
// (RATE_LIMITED, nothing compared) once the client has sent too many wrong
// secrets. A request without the header is no attempt. The root fields of one
// request share one check, so aliases of an admin field count once.
base::Status RequireAdmin(http::Context& http);
// RequireAdmin for the request of a resolver's context; the errors of
// request::RequestContextFromContext come first.
base::Status RequireAdmin(const std::any& ctx);

}  // namespace keyvane::resolvers
