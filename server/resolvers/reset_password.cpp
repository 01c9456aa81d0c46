// ResetPassword: takes a mailed link's token and a new password and stores
// the password.
#include <string>
#include <utility>

#include "server/constants/constants.h"
#include "server/db/db.h"
#include "jwt/jwt.h"
#include "server/limits/limits.h"
#include "server/resolvers/resolvers.h"
#include "server/session/session.h"
#include "server/utils/hash_password.h"
#include "server/utils/request_context.h"
#include "server/utils/verification_token.h"

namespace keyvane::resolvers {

// The passwords are compared before the token is looked at. A token counts
// only while its request is stored and within its 30 minutes; the request is
// deleted before the password is written, so a link works once. Every session
// of the user ends first (a store that cannot end them fails the call with
// "session store unavailable", nothing changed and the link still usable).
// Neither the request's identifier nor the token's purpose is examined, and
// nothing else of the account (verification time, sign-up methods) changes.
// Needs nothing of the HTTP request but the client address, for the rate of
// password operations.
base::Result<model::Response> ResetPassword(const RequestContext& ctx, const model::ResetPassowrdInput& params) {
  if (auto http = utils::RequestContextFromContext(ctx)) {
    if (auto ok = limits::CheckPasswordOperation(**http); !ok) return base::Fail(std::move(ok.error()));
  }
  if (constants::IsOn(constants::DISABLE_BASIC_AUTHENTICATION)) {
    return base::Fail("basic authentication is disabled for this instance");
  }
  if (params.password != params.confirm_password) return base::Fail("passwords don't match");

  if (!db::Mgr->GetVerificationByToken(params.token)) return base::Fail("invalid token");
  jwt::VerifyResult<utils::CustomClaim> verified = utils::VerifyVerificationToken(params.token);
  if (!verified.ok()) return base::Fail("invalid token");

  base::Result<db::User> user = db::Mgr->GetUserByEmail(verified.claims.email);
  if (!user) return base::Fail(std::move(user.error()));
  // A password that cannot be hashed (one holding a NUL byte) changes nothing
  // and leaves the link usable.
  base::Result<std::string> hash = utils::HashPassword(params.password);
  if (!hash) return base::Fail(std::move(hash.error()));
  user->Password = std::move(*hash);

  if (base::Status ended = session::EndUserSessions(std::to_string(user->ID), "", false, jwt::UnixNow()); !ended) {
    return base::Fail(std::move(ended.error()));
  }
  // A failed delete is logged by the Manager; the reset goes on.
  (void)db::Mgr->DeleteToken(verified.claims.email);
  if (base::Result<db::User> saved = db::Mgr->UpdateUser(*user); !saved) {
    return base::Fail(std::move(saved.error()));
  }
  return model::Response{"Password updated successfully."};
}

}  // namespace keyvane::resolvers
