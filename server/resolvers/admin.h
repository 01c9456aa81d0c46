// The administrator's operations: the check that the request is the
// administrator's, with wrong secrets counted as failed attempts of the client.
#pragma once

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

}  // namespace keyvane::resolvers
