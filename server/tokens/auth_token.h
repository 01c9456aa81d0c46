// Access and refresh tokens: JSON Web Tokens signed with the method named by
// JWT_TYPE under the keys of signing_keys.h (JWT_SECRET for an HS method), and
// the lookup of the token a request carries.
//
// Header: "alg", "typ", "kid". Payload, in this order: "exp" (Unix seconds),
// "token_type" ("access_token" or "refresh_token"), "email", "id" (the user's
// id in decimal), "sid", the session the token belongs to (absent from tokens
// made before sessions had ids), then "iss" (KEYVANE_URL), "sub" (the id),
// "aud" (JWT_AUDIENCE, else KEYVANE_URL), "iat", "nbf" (both the time made) and
// "jti" (a digest of the rest, see TokenId). An access token lives one hour, a refresh token 365 days.
//
// Verification with an HS method takes the method from the token's own header
// (any of HS256, HS384, HS512 under JWT_SECRET passes, whatever JWT_TYPE says);
// with a key-pair method the token's "kid" picks the key and the key fixes the
// method. It checks "exp", "iat" and "nbf" against the clock with no leeway,
// the signature, then "iss" and "aud" when present (tokens made before they
// were written pass without them); see platform/jwt/jwt.h for the messages. It
// does not look at "token_type".
//
// The token a request carries is found by request::GetAuthToken
// (server/request/credentials.h).
//
// Every function reads only settings fixed at start-up and is safe for
// concurrent use. The overloads that take `now` (Unix seconds) let tests pin
// the clock; the others read the system clock.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jwt/jwt.h"
#include "server/enum/enums.h"

namespace keyvane::tokens {

inline constexpr std::int64_t kAccessTokenLifetimeSeconds = 3600;
inline constexpr std::int64_t kRefreshTokenLifetimeSeconds = 365LL * 24 * 3600;

// The user a token speaks for.
struct UserAuthInfo {
  std::string email;
  std::string id;  // decimal digits
};

// An access or refresh token's payload: the registered claims, the type's
// text and the user, flattened, then the session id.
struct UserAuthClaim : jwt::RegisteredClaims, UserAuthInfo {
  std::string token_type;
  std::string sid;  // empty: a token made before sessions had ids

  // The payload object, members in the order exp, token_type, email, id, sid,
  // iss, sub, aud, iat, nbf, jti (each but token_type, email and id only when set).
  boost::json::object ToJson() const;
  // Reads a decoded payload; fails when a member has the wrong JSON type.
  base::Status ReadFrom(const boost::json::object& payload);
};

// A signed token and its "exp".
struct AuthToken {
  std::string token;
  std::int64_t expires_at = 0;  // Unix seconds
};

// Makes a token of `type` for `user` in session `sid`, expiring `now` + its
// lifetime (an empty `sid` leaves the claim out). Fails with the signing error
// ("no signing key is installed", "'none' signature type is not allowed",
// "signing method (alg) is unavailable.").
base::Result<AuthToken> CreateAuthToken(const UserAuthInfo& user, enums::TokenType type, std::string_view sid,
                                        std::int64_t now);
base::Result<AuthToken> CreateAuthToken(const UserAuthInfo& user, enums::TokenType type,
                                        std::string_view sid);
// The same without a session id: tokens as they were made before sessions had
// ids (tools and tests that stand for such tokens).
base::Result<AuthToken> CreateAuthToken(const UserAuthInfo& user, enums::TokenType type, std::int64_t now);
base::Result<AuthToken> CreateAuthToken(const UserAuthInfo& user, enums::TokenType type);

// Verifies `token` at `now` with the keys of JWT_TYPE. The claims come back also when
// the token is refused (empty when it could not be decoded); callers may use
// them only when error->OnlyExpired().
jwt::VerifyResult<UserAuthClaim> VerifyAuthToken(std::string_view token, std::int64_t now);
jwt::VerifyResult<UserAuthClaim> VerifyAuthToken(std::string_view token);

}  // namespace keyvane::tokens
