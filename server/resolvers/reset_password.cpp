// ResetPassword: takes a mailed link's token and a new password and stores
// the password.
#include <string>
#include <utility>

#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "base/status_macros.h"
#include "jwt/jwt.h"
#include "server/db/db.h"
#include "server/limits/limits.h"
#include "server/resolvers/input_bounds.h"
#include "server/resolvers/store_errors.h"
#include "server/resolvers/email_verification.h"
#include "server/resolvers/resolvers.h"
#include "server/session/session.h"
#include "server/passwords/hash_password.h"
#include "server/request/request_context.h"
#include "server/tokens/verification_token.h"
#include "server/resolvers/session_helpers.h"

namespace keyvane::resolvers {

// The passwords are compared before the token is looked at. A token counts
// only while its request is stored and within its 30 minutes; the request is
// deleted before anything is written, by one statement whose count of deleted
// rows says whether this call took it, so of simultaneous resets with one
// token exactly one goes on (the others answer "invalid token" and change
// nothing). Every session of the user ends next (a store that cannot end them
// fails the call with "session store unavailable"), then the password is
// written; when either fails the request is put back and the link stays usable.
// Neither the request's identifier nor the token's purpose is examined, and
// nothing else of the account (verification time, sign-up methods) changes.
// Needs nothing of the HTTP request but the client address, for the rate of
// password operations.
base::Result<model::Response> ResetPassword(const RequestContext& ctx,
                                            const model::ResetPassowrdInput& params, std::int64_t now) {
  if (auto http = request::RequestContextFromContext(ctx))
    KV_RETURN_IF_ERROR(limits::CheckPasswordOperation(**http));
  if (constants::IsOn(constants::DISABLE_BASIC_AUTHENTICATION))
    return base::Fail(messages::kBasicAuthDisabled);
  if (params.password != params.confirm_password) return base::Fail(messages::kResetPasswordsDiffer);

  base::Result<db::VerificationRequest> request = db::Mgr->GetVerificationByToken(params.token);
  if (!request) return base::Fail(NotFoundAs(request.error(), messages::kInvalidToken));
  jwt::VerifyResult<tokens::CustomClaim> verified = tokens::VerifyVerificationToken(params.token, now);
  if (!verified.ok()) return base::Fail(messages::kInvalidToken);
  // Only a usable link learns the password rule: the answers above stay as they were.
  KV_RETURN_IF_ERROR(CheckNewPassword(params.password));

  KV_ASSIGN_OR_RETURN(db::User user, db::Mgr->GetUserByEmail(verified.claims.email));
  // A password that cannot be hashed (one holding a NUL byte) changes nothing
  // and leaves the link usable.
  KV_ASSIGN_OR_RETURN(user.Password, passwords::HashPassword(params.password));

  KV_RETURN_IF_ERROR(ConsumeVerification(params.token));
  if (base::Status ended = session::EndUserSessions(std::to_string(user.ID), "", false, now); !ended) {
    RestoreVerification(*request);
    return base::Fail(ended.error());
  }
  audit::Event reset;
  reset.type = audit::kPasswordReset;
  reset.time = now;
  if (auto http = request::RequestContextFromContext(ctx))
    reset = AuditEvent(**http, audit::kPasswordReset, now);
  base::Result<db::User> saved = db::Mgr->UpdateUser(user, audit::With({reset}));
  if (!saved) {
    RestoreVerification(*request);
    return base::Fail(saved.error());
  }
  return model::Response{std::string(messages::kPasswordUpdated)};
}

}  // namespace keyvane::resolvers
