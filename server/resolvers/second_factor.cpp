/*
 * Checks a caller's current password or TOTP code against one attempt budget per account. Both
 * checks hand a callable to OnGuessingBudget, which opens an attempt under the user's email, runs
 * the callable and reports a match only when it succeeds. IsUserIdText stands apart and only
 * inspects text.
 */
#include "server/resolvers/second_factor.h"

#include "base/log.h"
#include "base/status_macros.h"
#include "http/context.h"
#include "server/constants/messages.h"
#include "server/limits/limits.h"
#include "server/mfa/mfa.h"
#include "server/passwords/hash_password.h"

namespace keyvane::resolvers {

base::Status CheckCurrentPassword(http::Context& http, const db::User& user, std::string_view password) {
  // Comes before the budget, so a refusal here uses up no attempt of the account.
  KV_RETURN_IF_ERROR(limits::CheckPasswordOperation(http));
  return OnGuessingBudget(http, user, [&]() -> base::Status {
    if (base::Status match = passwords::ComparePassword(user.Password, password); !match) {
      if (match.error().code() == base::ErrorCode::kBusy) return base::Fail(match.error());
      base::Info("Compare password error:", match.error().message());
      return base::Fail(messages::kInvalidPassword);
    }
    return {};
  });
}

base::Status OnGuessingBudget(http::Context& http, const db::User& user,
                              const std::function<base::Status()>& check) {
  KV_RETURN_IF_ERROR(limits::BeginPasswordAttempt(http, user.Email));
  // An error leaves before PasswordMatched, so the attempt stays spent.
  KV_RETURN_IF_ERROR(check());
  limits::PasswordMatched(http, user.Email);
  return {};
}

base::Status CheckCurrentCode(http::Context& http, const db::User& user, std::string_view code,
                              std::int64_t now) {
  return OnGuessingBudget(http, user, [&] { return mfa::CheckTotpCode(user.ID, code, now); });
}

bool IsUserIdText(std::string_view id) {
  // The largest 64-bit id, 18446744073709551615, has 20 digits; 99999999999999999999 passes too,
  // so this does not prove the number fits.
  if (id.empty() || id.size() > 20) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace keyvane::resolvers
