// The state of an OAuth sign-in: what ties the provider's callback to the
// sign-in that sent the browser away, and where the browser goes afterwards.
//
// Its text is a random version-4 UUID, "___" and the redirect address given at
// sign-in. The state table of the session store (server/session/oauth_states.h)
// keeps it, as key, with the provider's name as value, from the sign-in to the
// first callback that presents it, for ten minutes at most. The UUID also goes
// into the cookie kStateCookie of the browser that started the sign-in: a
// callback arriving in another browser (an attacker's callback address opened
// in a victim's browser) does not carry it and is refused.
//
// Stateless; safe for concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keyvane::handlers {

// The separator between the UUID and the redirect address.
inline constexpr std::string_view kStateSeparator = "___";

// The cookie that binds a state to the browser; Path kStateCookiePath.
inline constexpr std::string_view kStateCookie = "keyvane_oauth_state";
inline constexpr std::string_view kStateCookiePath = "/oauth_callback";

// The longest redirect address a sign-in takes (it travels in the state).
inline constexpr std::size_t kMaxRedirectURLBytes = 2048;

// A random version-4 UUID (RFC 4122) from the cryptographically secure
// generator, in its 36-character lower-case form. Fails only when the
// generator cannot be seeded.
base::Result<std::string> NewUUID();

// The UUID, the separator and `redirect_url`.
base::Result<std::string> NewOAuthState(std::string_view redirect_url);

// `state` split at every separator (n separators give n + 1 parts, empty
// ones included). A state made by NewOAuthState splits into exactly two
// unless the redirect address itself holds the separator.
std::vector<std::string> SplitOAuthState(std::string_view state);

// The random part of `state`: the text before the first separator (the whole
// text when there is none).
std::string_view StateRandomPart(std::string_view state);

// Whether `cookie` (the request's kStateCookie, when present) binds `state`:
// it equals the state's random part, compared in constant time, and is not empty.
bool StateMatchesCookie(std::string_view state, const std::optional<std::string>& cookie);

// Whether a session-store value is that of a state entry (a provider's name).
// Keys of other entries (a user's id text) must not pass for states.
bool IsStateEntry(std::string_view stored_value);

}  // namespace keyvane::handlers
