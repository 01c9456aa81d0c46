/*
 * Turns a user, a token type and a session into a signed token, and a presented token back into
 * its claims. Creation fills a claim object, writes it out as JSON, adds a digest of that JSON as
 * the token's id and signs the result. Verification leaves decoding and checks to VerifyToken,
 * handing it the expected audience and a per-thread memory of tokens already verified.
 */
#include "server/tokens/auth_token.h"

#include "base/log.h"
#include "base/status_macros.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/tokens/signing_keys.h"

namespace keyvane::tokens {
namespace {

// The tokens a thread remembers as verified: about as many clients signed in
// at once, a few hundred bytes each.
constexpr std::size_t kVerifiedTokensPerThread = 1024;

}  // namespace

// A boost::json::object keeps insertion order, so the order of these assignments is the order in
// the signed text and part of what the digest in "jti" covers.
boost::json::object UserAuthClaim::ToJson() const {
  boost::json::object payload;
  if (exp != 0) payload["exp"] = exp;
  payload["token_type"] = token_type;
  payload["email"] = email;
  payload["id"] = id;
  if (!sid.empty()) payload["sid"] = sid;
  // The standard claims follow the members above, each left out when empty or 0.
  if (!iss.empty()) payload["iss"] = iss;
  if (!sub.empty()) payload["sub"] = sub;
  if (!aud.empty()) payload["aud"] = aud;
  if (iat != 0) payload["iat"] = iat;
  if (nbf != 0) payload["nbf"] = nbf;
  if (!jti.empty()) payload["jti"] = jti;
  return payload;
}

// Stops at the first member that fails; fields read before it keep their new values.
base::Status UserAuthClaim::ReadFrom(const boost::json::object& payload) {
  if (auto s = RegisteredClaims::ReadFrom(payload); !s) return s;
  if (auto s = jwt::ReadStringClaim(payload, "token_type", token_type); !s) return s;
  if (auto s = jwt::ReadStringClaim(payload, "email", email); !s) return s;
  if (auto s = jwt::ReadStringClaim(payload, "id", id); !s) return s;
  return jwt::ReadStringClaim(payload, "sid", sid);
}

base::Result<AuthToken> CreateAuthToken(const UserAuthInfo& user, enums::TokenType type, std::string_view sid,
                                        std::int64_t now) {
  UserAuthClaim claim;
  // Any type but the access token gets the long lifetime. With now = 1766000000 an access token
  // expires at 1766003600.
  claim.exp = now + (type == enums::TokenType::kAccessToken ? kAccessTokenLifetimeSeconds
                                                            : kRefreshTokenLifetimeSeconds);
  claim.token_type = enums::String(type);
  claim.email = user.email;
  claim.id = user.id;
  claim.sid = sid;
  claim.iss = TokenIssuer();
  claim.sub = user.id;
  claim.aud = AccessAudience();
  claim.iat = now;
  claim.nbf = now;
  boost::json::object payload = claim.ToJson();
  // Must come last: the id is computed from the finished payload, so a claim added afterwards
  // would not be covered by it.
  payload["jti"] = TokenId(payload);
  KV_ASSIGN_OR_RETURN(std::string token, SignToken(payload));
  return AuthToken{std::move(token), claim.exp};
}

base::Result<AuthToken> CreateAuthToken(const UserAuthInfo& user, enums::TokenType type,
                                        std::string_view sid) {
  return CreateAuthToken(user, type, sid, jwt::UnixNow());
}

base::Result<AuthToken> CreateAuthToken(const UserAuthInfo& user, enums::TokenType type, std::int64_t now) {
  return CreateAuthToken(user, type, std::string_view(), now);
}

base::Result<AuthToken> CreateAuthToken(const UserAuthInfo& user, enums::TokenType type) {
  return CreateAuthToken(user, type, std::string_view(), jwt::UnixNow());
}

jwt::VerifyResult<UserAuthClaim> VerifyAuthToken(std::string_view token, std::int64_t now) {
  // Every request of a signed-in client carries its token: decoded and its
  // signature checked once per thread, not on every request.
  thread_local jwt::VerifiedTokens<UserAuthClaim> verified(kVerifiedTokensPerThread);
  // The time is passed on every call, so a remembered token still expires.
  return VerifyToken(verified, token, AccessAudience(), now);
}

jwt::VerifyResult<UserAuthClaim> VerifyAuthToken(std::string_view token) {
  return VerifyAuthToken(token, jwt::UnixNow());
}

}  // namespace keyvane::tokens
