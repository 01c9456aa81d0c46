/*
 * Decides whether a request carries the administrator's secret: the context overload reads the
 * header and hands its value to the string overload for comparison.
 */
#include "server/resolvers/admin_secret.h"

#include "base/crypto.h"
#include "http/context.h"
#include "server/constants/constants.h"

namespace keyvane::resolvers {

bool IsSuperAdmin(std::string_view admin_secret_header) {
  const std::string& secret = constants::ADMIN_SECRET;
  // Without the empty check, a request lacking the header would match an ADMIN_SECRET that is
  // itself empty.
  return !admin_secret_header.empty() && base::ConstantTimeEqual(admin_secret_header, secret);
}

bool IsSuperAdmin(const http::Context& ctx) { return IsSuperAdmin(ctx.GetHeader(kAdminSecretHeader)); }

}  // namespace keyvane::resolvers
