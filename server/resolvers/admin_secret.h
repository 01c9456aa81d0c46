// The administrator check: a request is the administrator's when its header
// "x-keyvane-admin-secret" equals ADMIN_SECRET.
#pragma once

#include <string_view>

namespace http {
class Context;
}

namespace keyvane::resolvers {

inline constexpr std::string_view kAdminSecretHeader = "x-keyvane-admin-secret";

// True when `admin_secret_header` is non-empty and equal, byte for byte and in
// length, to ADMIN_SECRET. The bytes are compared in constant time, so the
// answer's timing tells nothing about how much of the secret a guess got right.
bool IsSuperAdmin(std::string_view admin_secret_header);

// The same for the request of `ctx`: the first value of the header, whose name
// is matched without regard to letter case.
bool IsSuperAdmin(const http::Context& ctx);

}  // namespace keyvane::resolvers
