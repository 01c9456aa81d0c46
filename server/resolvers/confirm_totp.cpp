// ConfirmTotp: the first code of the app being enrolled turns it on.
#include <utility>
#include <vector>

#include "base/status_macros.h"
#include "server/mfa/mfa.h"
#include "server/request/request_context.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/second_factor.h"
#include "server/resolvers/session_helpers.h"

namespace keyvane::resolvers {

base::Result<model::RecoveryCodes> ConfirmTotp(const RequestContext& ctx,
                                               const model::ConfirmTotpInput& params, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  KV_ASSIGN_OR_RETURN(const Caller caller, LiveCaller(ctx, now));
  KV_ASSIGN_OR_RETURN(const db::User user, CallerRecord(caller));
  // Declared outside the lambda because the budgeted step returns only a Status; the lambda fills
  // it by reference.
  std::vector<std::string> codes;
  KV_RETURN_IF_ERROR(OnGuessingBudget(*http, user, [&]() -> base::Status {
    // On failure the macro returns from the lambda, not from ConfirmTotp; OnGuessingBudget thus
    // receives the error, and the outer macro passes on whatever it returns, so no codes are sent.
    KV_ASSIGN_OR_RETURN(codes, mfa::ConfirmTotp(user, params.code, now));
    return {};
  }));
  return model::RecoveryCodes{std::move(codes)};
}

}  // namespace keyvane::resolvers
