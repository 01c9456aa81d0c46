// VerifyMfa: the second step of a sign-in that answered mfaRequired.
#include <string>
#include <utility>

#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/limits/limits.h"
#include "server/mfa/mfa.h"
#include "server/mfa/passkeys.h"
#include "server/request/request_context.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/second_factor.h"
#include "server/resolvers/session_helpers.h"

namespace keyvane::resolvers {

namespace {

bool Given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

// The checks run in this order: exactly one proof; the challenge (taken, so
// that no second request works on it meanwhile); the account's guessing
// budget; the proof. A wrong proof puts the challenge back with one failure
// more; any other refusal puts it back as it was. A right one signs in as the
// first step would have, and the challenge is gone.
base::Result<model::AuthResponse> VerifyMfa(const RequestContext& ctx, const model::VerifyMfaInput& params,
                                            std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  const int proofs = Given(params.code) + Given(params.recovery_code) + Given(params.passkey);
  if (proofs != 1) return base::Fail(messages::kMfaOneProof);
  KV_ASSIGN_OR_RETURN(mfa::Challenge challenge, mfa::TakeChallenge(*http, params.mfa_token, now));
  auto put_back = [&](bool failed) { mfa::ReturnChallenge(*http, params.mfa_token, challenge, failed); };

  base::Result<db::User> user = db::Mgr->GetUserByEmail(challenge.email);
  if (!user) {
    if (!user.error().IsNotFound()) put_back(false);
    return base::Fail(user.error().IsNotFound() ? base::Error(std::string(messages::kInvalidMfaToken))
                                                : user.error());
  }
  if (user->ID != challenge.user_id) return base::Fail(messages::kInvalidMfaToken);  // the address moved on

  base::Status proven = OnGuessingBudget(*http, *user, [&]() -> base::Status {
    if (Given(params.passkey)) {
      // An assertion of the challenge's user, to a sign-in challenge of beginPasskeyLogin with the
      // user's address; after the password, presence suffices (user verification is not asked).
      base::Result<db::Passkey> used = mfa::FinishLogin(
          *params.passkey, user->ID, mfa::Verification::kNotRequired, limits::ClientKeyOf(*http), now);
      if (!used) return base::Fail(base::Error(std::string(messages::kInvalidMfaCode)));
      return {};
    }
    return Given(params.code) ? mfa::CheckTotpCode(user->ID, *params.code, now)
                              : mfa::UseRecoveryCode(*user, *params.recovery_code);
  });
  if (!proven) {
    put_back(proven.error().message() == messages::kInvalidMfaCode);
    return base::Fail(proven.error());
  }
  base::Result<model::AuthResponse> signed_in =
      CompleteSignIn(*http, *user, challenge.origin, true, now, challenge.method);
  if (!signed_in) put_back(false);
  return signed_in;
}

}  // namespace keyvane::resolvers
