// EnrollTotp: a new authenticator-app secret for the signed-in caller.
#include <utility>

#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/mfa/mfa.h"
#include "server/request/request_context.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/second_factor.h"
#include "server/resolvers/session_helpers.h"

namespace keyvane::resolvers {

// An account with a password proves it again (whoever holds a stolen session
// must not bind an app of their own); one without (a provider's) needs none.
base::Result<model::TotpEnrollment> EnrollTotp(const RequestContext& ctx,
                                               const model::EnrollTotpInput& params, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  KV_ASSIGN_OR_RETURN(const Caller caller, LiveCaller(ctx, now));
  KV_ASSIGN_OR_RETURN(const db::User user, CallerRecord(caller));
  if (!user.Password.empty()) {
    if (!params.password || params.password->empty()) return base::Fail(messages::kPasswordRequired);
    KV_RETURN_IF_ERROR(CheckCurrentPassword(*http, user, *params.password));
  }
  KV_ASSIGN_OR_RETURN(mfa::TotpEnrollment enrollment, mfa::EnrollTotp(user, now));
  return model::TotpEnrollment{std::move(enrollment.secret), std::move(enrollment.uri),
                               std::move(enrollment.qr_svg)};
}

}  // namespace keyvane::resolvers
