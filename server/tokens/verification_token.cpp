/*
 * Makes, signs and checks the tokens of mailed links. Creation fills one claim object, ToJson lays
 * it out and SignToken signs the result; verification passes the token with the verification
 * audience to VerifyToken. The overloads without `now` read the clock and call those that take it.
 */
#include "server/tokens/verification_token.h"

#include "server/constants/constants.h"
#include "server/tokens/signing_keys.h"

namespace keyvane::tokens {

// The order of insertion is the order in the signed payload, so moving a line changes the bytes of
// new tokens.
boost::json::object CustomClaim::ToJson() const {
  boost::json::object payload;
  // Zero counts as unset here and for iat and nbf: a token made at second 0 carries exp 1800 but
  // neither of the other two.
  if (exp != 0) payload["exp"] = exp;
  payload["token_type"] = token_type;
  payload["email"] = email;
  payload["host"] = host;
  if (!iss.empty()) payload["iss"] = iss;
  if (!aud.empty()) payload["aud"] = aud;
  if (iat != 0) payload["iat"] = iat;
  if (nbf != 0) payload["nbf"] = nbf;
  return payload;
}

// Stops at the first member that fails, leaving those read before it filled in.
base::Status CustomClaim::ReadFrom(const boost::json::object& payload) {
  if (auto s = RegisteredClaims::ReadFrom(payload); !s) return s;
  if (auto s = jwt::ReadStringClaim(payload, "token_type", token_type); !s) return s;
  if (auto s = jwt::ReadStringClaim(payload, "email", email); !s) return s;
  return jwt::ReadStringClaim(payload, "host", host);
}

base::Result<std::string> CreateVerificationToken(std::string_view email, std::string_view token_type,
                                                  std::string_view host, std::int64_t now) {
  CustomClaim claim;
  claim.exp = now + kVerificationTokenLifetimeSeconds;
  claim.token_type = token_type;
  claim.email = email;
  claim.host = host;
  claim.iss = TokenIssuer();
  claim.aud = VerificationAudience();
  claim.iat = now;
  claim.nbf = now;
  return SignToken(claim.ToJson());
}

base::Result<std::string> CreateVerificationToken(std::string_view email, std::string_view token_type,
                                                  std::string_view host) {
  return CreateVerificationToken(email, token_type, host, jwt::UnixNow());
}

jwt::VerifyResult<CustomClaim> VerifyVerificationToken(std::string_view token, std::int64_t now) {
  // Mailed links are rare and each used once: no memory of verified tokens to speak of.
  thread_local jwt::VerifiedTokens<CustomClaim> verified(16);
  return VerifyToken(verified, token, VerificationAudience(), now);
}

jwt::VerifyResult<CustomClaim> VerifyVerificationToken(std::string_view token) {
  return VerifyVerificationToken(token, jwt::UnixNow());
}

}  // namespace keyvane::tokens
