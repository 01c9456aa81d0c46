// RotateSigningKey: the administrator's way to replace the token signing key at once.
#include <string>
#include <utility>

#include "jwt/jwt.h"
#include "server/constants/messages.h"
#include "server/resolvers/admin.h"
#include "server/resolvers/resolvers.h"
#include "server/signing/signing.h"
#include "server/request/request_context.h"

namespace keyvane::resolvers {

// Only the administrator (the header "x-keyvane-admin-secret" holding
// ADMIN_SECRET; wrong secrets count against the client as everywhere). A new key signs from now on; the previous ones stay in the
// JWKS and verify their tokens until those have expired.
base::Result<model::Response> RotateSigningKey(const RequestContext& ctx) {
  base::Result<http::Context*> http = request::RequestContextFromContext(ctx);
  if (!http) return base::Fail(std::move(http.error()));
  if (base::Status admin = RequireAdmin(**http); !admin) return base::Fail(std::move(admin.error()));
  if (base::Status rotated = signing::RotateSigningKey(jwt::UnixNow()); !rotated) {
    return base::Fail(std::move(rotated.error()));
  }
  return model::Response{std::string(messages::kSigningKeyRotated)};
}

}  // namespace keyvane::resolvers
