// The keys that sign and verify access, refresh and verification tokens, and
// the claims every token of this server carries.
//
// With an HS method (JWT_TYPE HS256, HS384, HS512) the one key is JWT_SECRET,
// read from the settings on each use; its kid is derived from the secret. With
// a key-pair method the keys are the set that server/signing installs at
// start-up and after every rotation or refresh: the first signs, all verify.
// Nothing installed means nothing is signed or verified.
//
// Safe for concurrent use: a set is installed whole, and each thread keeps the
// set it last saw until a newer one is installed (a check of one atomic).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jwt/jwt.h"
#include "server/constants/constants.h"

namespace keyvane::tokens {

// Whether JWT_TYPE names a key-pair method (RS*, ES*, EdDSA).
bool SignsWithKeyPair();

// Installs the set that key-pair methods sign and verify with.
void InstallSigningKeys(jwt::KeySet keys);
// The set last installed, as this thread sees it; empty before the first.
const jwt::KeySet& InstalledSigningKeys();

// What to run when a token names a kid the installed set lacks (another
// instance rotated): read the stored keys again and install them. Run at most
// once a second, by one thread at a time; true when this call ran it.
void SetUnknownKeyHook(std::function<void()> hook);
bool RunUnknownKeyHook();

// Signs `payload` with the key of JWT_TYPE: JWT_SECRET for an HS method, the
// first installed key for a key-pair method ("no signing key is installed"
// when there is none). Any other JWT_TYPE fails as jwt::Sign does
// ("'none' signature type is not allowed", "signing method (alg) is unavailable.").
base::Result<std::string> SignToken(const boost::json::object& payload);

// Verifies with the keys of JWT_TYPE (see above) through `verified`, the
// calling thread's memory of verified tokens, and checks "iss" (TokenIssuer)
// and "aud" (`audience`) when the token carries them. The claims come back
// without "iss", "aud" and "jti".
template <jwt::ClaimsType C>
jwt::VerifyResult<C> VerifyToken(jwt::VerifiedTokens<C>& verified, std::string_view token,
                                 std::string_view audience, std::int64_t now);

// The kid of the HS key JWT_SECRET: a digest of it, stable across restarts.
std::string SecretKeyId(std::string_view secret);

// "iss": KEYVANE_URL (empty while it is not known yet).
const std::string& TokenIssuer();
// "aud" of access and refresh tokens: JWT_AUDIENCE, or KEYVANE_URL when it is empty.
const std::string& AccessAudience();
// "aud" of verification tokens: the issuer followed by "#verification", so
// that no API that checks "aud" takes a mailed token for an access token.
const std::string& VerificationAudience();
// The "jti" of a token with `payload`: 16 bytes of its SHA-256, base64url.
// Tokens that differ in anything (session, time, type, user) differ in it;
// two made alike in the same second are the same token and share it.
std::string TokenId(const boost::json::object& payload);

// ---- Implementation.

template <jwt::ClaimsType C>
jwt::VerifyResult<C> VerifyToken(jwt::VerifiedTokens<C>& verified, std::string_view token,
                                 std::string_view audience, std::int64_t now) {
  // "iss" and "aud" are checked once per token and thread, when it is first
  // seen; the memory of verified tokens is dropped when what they were checked
  // against changes (tests change the settings; a server fills KEYVANE_URL at
  // most once). They, and "jti", are not carried further: nothing reads them,
  // and copying them out of the memory on every request would cost more than
  // the rest of the claims.
  const std::string& issuer = TokenIssuer();
  thread_local std::string checked_issuer, checked_audience;
  if (issuer != checked_issuer || audience != checked_audience) {
    verified.Clear();
    checked_issuer = issuer;
    checked_audience.assign(audience);
  }
  auto finish = [&](jwt::VerifyResult<C>& fresh) {
    jwt::CheckIssuerAudience(fresh.claims, issuer, audience, fresh.error);
    fresh.claims.iss.clear();
    fresh.claims.aud.clear();
    fresh.claims.jti.clear();
  };
  if (!SignsWithKeyPair()) return verified.Verify(token, constants::JWT_SECRET, now, finish);
  jwt::VerifyResult<C> result = verified.Verify(token, InstalledSigningKeys(), now, finish);
  if (result.error && result.error->Has(jwt::kUnknownKey) && RunUnknownKeyHook()) {
    result = verified.Verify(token, InstalledSigningKeys(), now, finish);
  }
  return result;
}

}  // namespace keyvane::tokens
