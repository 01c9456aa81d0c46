/*
 * Decides whether a request comes from the administrator and keeps that answer for the rest of the
 * request. RequireAdmin finds or creates a shared Check among the context's values, and call_once
 * lets the first caller run Decide while others wait for its result.
 */
#include "server/resolvers/admin.h"

#include <memory>
#include <mutex>

#include "base/status_macros.h"
#include "http/context.h"
#include "jwt/jwt.h"
#include "server/constants/messages.h"
#include "server/limits/limits.h"
#include "server/request/request_context.h"
#include "server/resolvers/admin_secret.h"
#include "server/resolvers/session_helpers.h"

namespace keyvane::resolvers {
namespace {

constexpr std::string_view kCheckKey = "keyvane.admin_check";

struct Check {
  std::once_flag once;
  base::Status result;
};

base::Status Decide(const http::Context& http) {
  if (http.GetHeader(resolvers::kAdminSecretHeader).empty()) return base::Fail(messages::kUnauthorized);
  if (base::Status allowed = limits::BeginAdminAttempt(http); !allowed) return allowed;
  if (!resolvers::IsSuperAdmin(http)) {
    (void)audit::Record(AuditEvent(http, audit::kAdminRefused, jwt::UnixNow(), 0, "{}", false));
    return base::Fail(messages::kUnauthorized);
  }
  // Reports the attempt as a right one; otherwise correct secrets would use up the client's
  // allowance.
  limits::AdminSecretMatched(http);
  return {};
}

}  // namespace

base::Status RequireAdmin(http::Context& http) {
  std::shared_ptr<Check> check;
  {
    // Held only while the Check is looked up or stored, so that two fields cannot each create one.
    // Decide runs after its release.
    std::lock_guard<std::mutex> lock(http.mutex());
    if (const auto* kept = http.GetAs<std::shared_ptr<Check>>(kCheckKey)) {
      check = *kept;
    } else {
      check = std::make_shared<Check>();
      http.Set(std::string(kCheckKey), check);
    }
  }
  std::call_once(check->once, [&] { check->result = Decide(http); });
  return check->result;
}

base::Status RequireAdmin(const std::any& ctx) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  return RequireAdmin(*http);
}

}  // namespace keyvane::resolvers
