#include "server/utils/validate_super_admin.h"

#include <openssl/crypto.h>

#include "http/context.h"
#include "server/constants/constants.h"

namespace keyvane::utils {

bool IsSuperAdmin(std::string_view admin_secret_header) {
  const std::string& secret = constants::ADMIN_SECRET;
  if (admin_secret_header.empty() || admin_secret_header.size() != secret.size()) return false;
  return CRYPTO_memcmp(admin_secret_header.data(), secret.data(), secret.size()) == 0;
}

bool IsSuperAdmin(const http::Context& ctx) { return IsSuperAdmin(ctx.GetHeader(kAdminSecretHeader)); }

}  // namespace keyvane::utils
