// RotateSigningKey: the administrator's way to replace the token signing key at once.
#include <string>

#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/resolvers/admin.h"
#include "server/resolvers/resolvers.h"
#include "server/signing/signing.h"
#include "server/resolvers/session_helpers.h"

namespace keyvane::resolvers {

// Only the administrator (the header "x-keyvane-admin-secret" holding
// ADMIN_SECRET; wrong secrets count against the client as everywhere). A new key signs from now on; the previous ones stay in the
// JWKS and verify their tokens until those have expired.
base::Result<model::Response> RotateSigningKey(const RequestContext& ctx, std::int64_t now) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  KV_RETURN_IF_ERROR(signing::RotateSigningKey(now));
  AuditAdmin(ctx, "rotateSigningKey", now);
  return model::Response{std::string(messages::kSigningKeyRotated)};
}

}  // namespace keyvane::resolvers
