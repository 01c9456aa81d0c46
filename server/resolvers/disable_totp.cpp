// DisableTotp: removes the caller's authenticator app and recovery codes.
#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/mfa/mfa.h"
#include "server/request/request_context.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/second_factor.h"
#include "server/resolvers/session_helpers.h"

namespace keyvane::resolvers {

// The caller proves the account with its password or with a current code:
// a session alone does not take the factor away.
base::Result<model::Response> DisableTotp(const RequestContext& ctx, const model::DisableTotpInput& params,
                                          std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  KV_ASSIGN_OR_RETURN(const Caller caller, LiveCaller(ctx, now));
  KV_ASSIGN_OR_RETURN(const db::User user, CallerRecord(caller));
  const bool by_password = params.password && !params.password->empty() && !user.Password.empty();
  const bool by_code = params.code && !params.code->empty();
  if (!by_password && !by_code) return base::Fail(messages::kPasswordOrCodeRequired);
  KV_ASSIGN_OR_RETURN(const bool enabled, mfa::HasTotp(user.ID));
  if (!enabled) return base::Fail(messages::kTotpNotEnabled);
  if (by_password) {
    KV_RETURN_IF_ERROR(CheckCurrentPassword(*http, user, *params.password));
  } else {
    KV_RETURN_IF_ERROR(CheckCurrentCode(*http, user, *params.code, now));
  }
  KV_RETURN_IF_ERROR(mfa::DisableTotp(user));
  return model::Response{std::string(messages::kTotpDisabled)};
}

}  // namespace keyvane::resolvers
