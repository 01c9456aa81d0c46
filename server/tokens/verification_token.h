// Verification tokens: the proof carried by a mailed link (confirm an address
// after sign-up or an address change, or authorise a password reset). A JSON
// Web Token like the access token (auth_token.h), signed with the same key:
// payload "exp", "token_type", "email", "host", then "iss", "aud" (an audience
// of its own, VerificationAudience), "iat" and "nbf" in this order, valid for
// 30 minutes. It holds nothing random: two tokens for the same address,
// purpose and host made in the same second are identical.
//
// Stateless; reads only settings fixed at start-up; safe for concurrent use.
// The overloads that take `now` (Unix seconds) let tests pin the clock.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jwt/jwt.h"

namespace keyvane::tokens {

inline constexpr std::int64_t kVerificationTokenLifetimeSeconds = 1800;

// The subject of a verification.
struct UserInfo {
  std::string email;  // the address being verified, or whose password is reset
  std::string host;   // Host header (host and optional port) of the request that started it
};

// A verification token's payload. `token_type` holds the VerificationType text
// of the purpose; nothing here compares it with anything.
struct CustomClaim : jwt::RegisteredClaims, UserInfo {
  std::string token_type;

  // The payload object, members in the order exp, token_type, email, host,
  // iss, aud, iat, nbf (the last four only when set).
  boost::json::object ToJson() const;
  // Reads a decoded payload; fails when a member has the wrong JSON type.
  base::Status ReadFrom(const boost::json::object& payload);
};

// Makes the token for `email`, the purpose text `token_type` and `host`,
// expiring `now` + 30 minutes. Fails with the signing error (see CreateAuthToken).
base::Result<std::string> CreateVerificationToken(std::string_view email, std::string_view token_type,
                                                  std::string_view host, std::int64_t now);
base::Result<std::string> CreateVerificationToken(std::string_view email, std::string_view token_type,
                                                  std::string_view host);

// Verifies `token` at `now` as VerifyAuthToken does, but with the
// verification audience: an access token is refused here, and a verification
// token there. The decoded claims come back with the error, if any.
jwt::VerifyResult<CustomClaim> VerifyVerificationToken(std::string_view token, std::int64_t now);
jwt::VerifyResult<CustomClaim> VerifyVerificationToken(std::string_view token);

}  // namespace keyvane::tokens
