// What the second-factor operations share: the checks of a current password
// and of a current code of the caller, each on the account's guessing budget
// (limits::BeginPasswordAttempt), so that codes and passwords are guessed
// from one budget.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "server/db/user.h"

namespace http {
class Context;
}  // namespace http

namespace keyvane::resolvers {

// The user's password, compared on the guessing budget. Errors: the limits'
// (RateLimited); the pool's BUSY; messages::kInvalidPassword.
base::Status CheckCurrentPassword(http::Context& http, const db::User& user, std::string_view password);

// `check` (a code's check of server/mfa) on the user's guessing budget: a
// success gives the attempt back. Errors: the limits'; `check`'s.
base::Status OnGuessingBudget(http::Context& http, const db::User& user,
                              const std::function<base::Status()>& check);

// A current code of the user's confirmed app (mfa::CheckTotpCode) on the budget.
base::Status CheckCurrentCode(http::Context& http, const db::User& user, std::string_view code,
                              std::int64_t now);

// A user id as the schema carries it: decimal digits, nothing else.
bool IsUserIdText(std::string_view id);

}  // namespace keyvane::resolvers
