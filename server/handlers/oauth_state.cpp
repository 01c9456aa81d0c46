/*
 * Builds the state text of a sign-in and takes it apart again for the callback. NewOAuthState and
 * the two functions that cut a state rely on the same separator, and a UUID of hex digits and
 * dashes can never contain it, so the first separator always ends the random part.
 */
#include "server/handlers/oauth_state.h"

#include <array>

#include "base/crypto.h"
#include "server/constants/messages.h"
#include "server/enum/enums.h"

namespace keyvane::handlers {

base::Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b{};
  if (!base::RandomBytes(b)) return base::Fail(messages::kRandomSourceUnavailable);
  // The masks keep the random low bits: 0xff becomes 0x4f here and 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant of RFC 4122
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

base::Result<std::string> NewOAuthState(std::string_view redirect_url) {
  base::Result<std::string> uuid = NewUUID();
  if (!uuid) return uuid;
  return *uuid + std::string(kStateSeparator) + std::string(redirect_url);
}

std::vector<std::string> SplitOAuthState(std::string_view state) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "a___b___" gives "a", "b" and, from the append after the loop, "".
  for (std::size_t at; (at = state.find(kStateSeparator, start)) != std::string_view::npos;
       start = at + kStateSeparator.size()) {
    parts.emplace_back(state.substr(start, at - start));
  }
  parts.emplace_back(state.substr(start));
  return parts;
}

std::string_view StateRandomPart(std::string_view state) {
  return state.substr(0, state.find(kStateSeparator));
}

bool StateMatchesCookie(std::string_view state, const std::optional<std::string>& cookie) {
  const std::string_view random = StateRandomPart(state);
  // Without the emptiness test, an empty cookie would match a state that begins with the
  // separator.
  return cookie && !cookie->empty() && base::ConstantTimeEqual(*cookie, random);
}

bool IsStateEntry(std::string_view stored_value) {
  return stored_value == enums::String(enums::SignupMethod::kGoogle) ||
         stored_value == enums::String(enums::SignupMethod::kGithub);
}

}  // namespace keyvane::handlers
