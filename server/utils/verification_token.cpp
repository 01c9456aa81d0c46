/*
 * Issues and checks signed tokens that carry an email, a token type and a host. Creation fills a
 * CustomClaim and signs its JSON form; verification goes through jwt::Verify with the same
 * JWT_SECRET, so a token signed under another secret does not pass.
 */
#include "server/utils/verification_token.h"

#include "server/constants/constants.h"

namespace keyvane::utils {

// The keys written here must match those in ReadFrom, or issued tokens could not be read back.
boost::json::object CustomClaim::ToJson() const {
  boost::json::object payload;
  AddTo(payload);
  payload["token_type"] = token_type;
  payload["email"] = email;
  payload["host"] = host;
  return payload;
}

// Stops at the first claim that fails and returns its error; with a bad "email", for example,
// "host" is not read.
base::Status CustomClaim::ReadFrom(const boost::json::object& payload) {
  if (auto s = RegisteredClaims::ReadFrom(payload); !s) return s;
  if (auto s = jwt::ReadStringClaim(payload, "token_type", token_type); !s) return s;
  if (auto s = jwt::ReadStringClaim(payload, "email", email); !s) return s;
  return jwt::ReadStringClaim(payload, "host", host);
}

base::Result<std::string> CreateVerificationToken(std::string_view email, std::string_view token_type,
                                                  std::string_view host, std::int64_t now) {
  CustomClaim claim;
  // An absolute time in seconds, so `now` must be Unix seconds too; milliseconds would put the
  // expiry far in the future.
  claim.exp = now + kVerificationTokenLifetimeSeconds;
  claim.token_type = token_type;
  claim.email = email;
  claim.host = host;
  return jwt::Sign(constants::JWT_TYPE, claim.ToJson(), constants::JWT_SECRET);
}

base::Result<std::string> CreateVerificationToken(std::string_view email, std::string_view token_type,
                                                  std::string_view host) {
  return CreateVerificationToken(email, token_type, host, jwt::UnixNow());
}

jwt::VerifyResult<CustomClaim> VerifyVerificationToken(std::string_view token, std::int64_t now) {
  return jwt::Verify<CustomClaim>(token, constants::JWT_SECRET, now);
}

jwt::VerifyResult<CustomClaim> VerifyVerificationToken(std::string_view token) {
  return VerifyVerificationToken(token, jwt::UnixNow());
}

}  // namespace keyvane::utils
