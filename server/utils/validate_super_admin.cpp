/*
 * Compares a request's secret with ADMIN_SECRET; the context overload only fetches the header and
 * hands it to the string one.
 */
#include "server/utils/validate_super_admin.h"

#include "base/crypto.h"
#include "http/context.h"
#include "server/constants/constants.h"

namespace keyvane::utils {

bool IsSuperAdmin(std::string_view admin_secret_header) {
  const std::string& secret = constants::ADMIN_SECRET;
  // Even if ADMIN_SECRET is empty, an empty header is refused, as this test comes before the
  // comparison.
  return !admin_secret_header.empty() && base::ConstantTimeEqual(admin_secret_header, secret);
}

bool IsSuperAdmin(const http::Context& ctx) { return IsSuperAdmin(ctx.GetHeader(kAdminSecretHeader)); }

}  // namespace keyvane::utils
