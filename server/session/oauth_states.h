// OAuth sign-ins in flight: each state lives kOAuthStateLifetime from its
// sign-in and is taken by at most one callback (a kind of single_use.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/session/single_use.h"

namespace keyvane::session {

inline constexpr std::chrono::seconds kOAuthStateLifetime{600};
inline constexpr std::string_view kOAuthStateKeyPrefix = "oauth_state_";  // after RedisStore's "keyvane_"

// The kind, with the bounds OAUTH_STATES_PER_CLIENT and OAUTH_STATES_MAX.
SingleUseKind OAuthStates();

// Stores `provider` under `state` (PutSingleUse of OAuthStates()).
base::Status SetOAuthState(std::string_view state, std::string_view provider, std::string_view client);

// Takes the provider stored under `state` (TakeSingleUse of OAuthStates()).
std::string TakeOAuthState(std::string_view state, std::string_view client);

}  // namespace keyvane::session
