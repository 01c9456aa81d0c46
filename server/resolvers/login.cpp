// Login: checks the address and the password and opens a session, or, for
// an account with a second factor, answers the challenge that verifyMfa completes.
#include <string>

#include "base/log.h"
#include "base/lru_cache.h"
#include "base/status_macros.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/db/user_transfer.h"
#include "server/enum/enums.h"
#include "server/limits/limits.h"
#include "server/resolvers/store_errors.h"
#include "server/resolvers/input_bounds.h"
#include "server/resolvers/lower_case.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/session_helpers.h"
#include "server/passwords/hash_password.h"
#include "server/request/request_context.h"

namespace keyvane::resolvers {
namespace {

// The checks run in this order and the first failure ends the call; the
// session is written only after the password matched. The password is
// compared last, so an unverified account answers "email not verified"
// whatever password is given.
base::Result<model::AuthResponse> PasswordSignIn(http::Context* const http, const model::LoginInput& params,
                                                 std::int64_t now) {
  if (constants::IsOn(constants::DISABLE_BASIC_AUTHENTICATION))
    return base::Fail(messages::kBasicAuthDisabled);

  const std::string email = LowerCaseEmail(params.email);
  // Limits first: a refused attempt looks nothing up and compares nothing.
  KV_RETURN_IF_ERROR(limits::CheckPasswordOperation(*http));
  // From here on the attempt counts as failed unless the password matches,
  // for an unknown address exactly as for a known one.
  KV_RETURN_IF_ERROR(limits::BeginPasswordAttempt(*http, email));
  base::Result<db::User> user = db::Mgr->GetUserByEmail(email);
  if (!user) return base::Fail(NotFoundAs(user.error(), messages::kUserNotFound));
  // SignupMethod may hold several methods joined by "," ("basic_auth,google").
  if (user->SignupMethod.find(enums::String(enums::SignupMethod::kBasicAuth)) == std::string::npos) {
    return base::Fail(messages::kNotBasicAuthUser);
  }
  if (user->EmailVerifiedAt <= 0) return base::Fail(messages::kEmailNotVerified);
  if (base::Status match = passwords::ComparePassword(user->Password, params.password); !match) {
    if (match.error().code() == base::ErrorCode::kBusy) return base::Fail(match.error());
    base::Info("Compare password error:", match.error().message());
    return base::Fail(messages::kInvalidPassword);
  }
  limits::PasswordMatched(*http, email);
  // A hash brought over from another system gives way to ours now that the
  // password is known; one longer than bcrypt reads keeps its hash, which
  // tells it from its first 72 bytes.
  if (passwords::NeedsRehash(user->Password) && params.password.size() <= kMaxPasswordBytes) {
    if (base::Result<std::string> ours = passwords::HashPassword(params.password); !ours) {
      base::Log("Rehash password:", ours.error().message());
    } else if (base::Result<bool> swapped =
                   db::ReplacePasswordHash(*db::Mgr, user->ID, user->Password, *ours, now);
               !swapped) {
      base::LogError("Rehash password:", swapped.error().message());
    } else if (*swapped) {
      user->Password = std::move(*ours);
    }
  }

  return BeginSignIn(*http, *user, mfa::SignInOrigin::kLogin, now);
}

// The clients whose lockout is recorded already, with the time it ends: a
// client the limits refuse is recorded once per lockout, not once per
// refused attempt (a flood of those must stay as cheap as the refusal).
base::LruCache<std::int64_t>& RecordedLockouts() {
  static base::LruCache<std::int64_t> cache(10000);
  return cache;
}

// A failed sign-in in the audit trail: the account's id when the address
// has one (looked up again only for the answers that say it exists) and the
// reason; an attempt the limits refused is the client's lockout.
void RecordFailure(const http::Context& http, const std::string& email, const base::Error& error,
                   std::int64_t now) {
  // A fault of the server or its stores is no attempt of the client's (and
  // a store that failed the login would hold the record up as long again).
  if (error.code() == base::ErrorCode::kInternal || error.code() == base::ErrorCode::kBusy ||
      error.code() == base::ErrorCode::kTimeout || error.code() == base::ErrorCode::kUnavailable) {
    return;
  }
  if (error.IsRateLimited()) {
    const std::string client = ClientAddress(http);
    if (std::optional<std::int64_t> until = RecordedLockouts().Get(client); until && *until > now) return;
    RecordedLockouts().Put(client, now + error.retry_after_seconds());
    (void)audit::Record(
        AuditEvent(http, audit::kLockedOut, now, 0,
                   audit::Detail({{"limit", "login"},
                                  {"email", email},
                                  {"retryAfter", std::to_string(error.retry_after_seconds())}}),
                   false));
    return;
  }
  std::uint64_t user_id = 0;
  const std::string_view reason = error.message();
  if (reason == messages::kInvalidPassword || reason == messages::kEmailNotVerified ||
      reason == messages::kNotBasicAuthUser) {
    if (base::Result<db::User> user = db::Mgr->GetUserByEmail(email)) user_id = user->ID;
  }
  (void)audit::Record(
      AuditEvent(http, audit::kSignInFailed, now, user_id,
                 audit::Detail({{"method", "password"}, {"email", email}, {"reason", reason}}), false));
}

}  // namespace

base::Result<model::AuthResponse> Login(const RequestContext& ctx, const model::LoginInput& params,
                                        std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  base::Result<model::AuthResponse> answer = PasswordSignIn(http, params, now);
  if (!answer && !constants::IsOn(constants::DISABLE_BASIC_AUTHENTICATION)) {
    RecordFailure(*http, LowerCaseEmail(params.email), answer.error(), now);
  }
  return answer;
}

}  // namespace keyvane::resolvers
