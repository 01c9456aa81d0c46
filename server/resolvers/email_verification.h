// Email verification: what sign-up, the verifyEmail and resendVerifyEmail
// mutations and the GET /verify_email link share.
//
// A verification request (db::VerificationRequest, one per address) holds the
// verification token that a mailed link carries. The token is accepted while
// its request is stored and its 30 minutes have not run out; a successful
// verification marks the address verified, signs the user in exactly as a
// login does and removes the request, so a link works once.
//
// Thread safety: every function is safe for concurrent use; no lock is held
// across the steps. Of simultaneous uses of one token exactly one succeeds
// (ConsumeVerification decides); the others fail with messages::kInvalidToken and
// change nothing. The ones that write the response take the http::Context's
// mutex for that, so do not call them holding it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/db/verification_requests.h"
#include "server/resolvers/resolvers.h"

namespace http {
class Context;
}  // namespace http

namespace keyvane::resolvers {

// A completed verification: the signed-in response and the "host" claim of
// the token (the Host header of the request that asked for the mail).
struct EmailVerified {
  model::AuthResponse response;
  std::string host;
};

// Takes the request of `token` out of the store for this caller alone
// (Manager::ConsumeVerification): messages::kInvalidToken when another caller took it
// first (or it is gone), the store's error when the delete fails.
base::Status ConsumeVerification(const std::string& token);

// Puts a request taken by ConsumeVerification back, when what it was taken
// for failed, so that the link can be used again. A failure is logged by the
// store and not reported.
void RestoreVerification(const db::VerificationRequest& request);

// Carries out the verification of `token` at `now`, the first failure ending
// it with nothing written:
//  - messages::kInvalidToken: the token is empty, no stored request holds it (or the
//    lookup fails), or it does not verify (signature, expiry, malformed);
//  - the store's error, unchanged: no user has the token's address ("record
//    not found"), or the verification time cannot be written;
//  - messages::kInvalidToken also when a simultaneous use consumed the token first.
// Then marks the user verified as of `now` and its address proven by the
// link (db::EmailProof; the store's error, unchanged, when it cannot be
// written, the request put back), signs the user in (BeginSignIn: session
// entry, cookie, or for an account with a second factor only the challenge; its errors, such as "session store unavailable", are
// the result, the address staying verified and the request stored so that
// the link can be used again), and finally removes the address's requests (a
// failed removal is logged by the store and not reported). The response is
// "Email verified successfully." with the access token, its expiry and the
// user, whose emailVerifiedAt is `now` (or BeginSignIn's mfaRequired answer). Neither the request's identifier nor
// the token's type is examined: a password-reset token verifies as well.
base::Result<EmailVerified> VerifyEmailToken(http::Context& http, std::string_view token, std::int64_t now);

}  // namespace keyvane::resolvers
