// Second factors of an account: an authenticator app (TOTP: SHA-1, 6 digits,
// 30-second steps), the ten recovery codes given when it is confirmed, and
// the sign-in challenge that stands between a proven first factor and a
// session.
//
// Secrets are stored sealed with AES-256-GCM under a key derived by
// HKDF-SHA256 from MFA_ENCRYPTION_KEY, bound to their user (a sealed secret
// moved to another user's row does not open); recovery codes are stored as
// SHA-256 hashes bound to their user. A code is accepted in its 30-second
// step and one step either side, and never twice: the step of every accepted
// code is recorded with a conditional write, so no code of that step or an
// earlier one passes again, not even from simultaneous requests.
//
// The sign-in challenge (the "mfa token") is a random token handed to a
// client that proved its first factor; it lives 5 minutes, is taken at most
// once at a time (session/single_use.h), tolerates kMaxFailures wrong proofs
// and, when the client carried a device cookie of the account, is honoured
// only with that cookie.
//
// Every function that writes a factor mails the user a notice.
// Errors: the store's (kInternal) unless a function names others.
// Thread safety: safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/db/db.h"
#include "server/session/single_use.h"

namespace http {
class Context;
}  // namespace http

namespace keyvane::mfa {

inline constexpr int kRecoveryCodes = 10;
inline constexpr int kMaxFailures = 5;
inline constexpr std::int64_t kChallengeLifetimeSeconds = 5 * 60;

// Start-up: makes the tables of the factors and refuses (messages::kMfaKeyMissing)
// a database that holds factors while MFA_ENCRYPTION_KEY is empty.
base::Status InitFactors(db::Manager& manager);

// Whether the user must prove a second factor at sign-in: a confirmed
// authenticator app. The one place that says so.
// (a confirmed authenticator app, or a passkey that is not disabled).
base::Result<bool> HasSecondFactor(std::uint64_t user_id);
// Whether the user has a confirmed authenticator app.
base::Result<bool> HasTotp(std::uint64_t user_id);
// The users for whom HasSecondFactor holds, in ascending order.
base::Result<std::vector<std::uint64_t>> UsersWithSecondFactor();

// --- the authenticator app ------------------------------------------------------

struct TotpEnrollment {
  std::string secret;  // base32, as people type it into an app
  std::string uri;     // otpauth://totp/...
  std::string qr_svg;  // the URI as a QR code
};

// A new secret for `user`, pending until ConfirmTotp; it replaces a pending
// one. Errors: messages::kTotpAlreadyEnabled when the user has a confirmed
// one; messages::kMfaKeyMissing without MFA_ENCRYPTION_KEY.
base::Result<TotpEnrollment> EnrollTotp(const db::User& user, std::int64_t now);

// Confirms the pending secret with a current code of it and answers the new
// recovery codes (kRecoveryCodes, in the clear this once). Errors:
// messages::kTotpNotEnrolled; messages::kInvalidMfaCode.
base::Result<std::vector<std::string>> ConfirmTotp(const db::User& user, std::string_view code,
                                                   std::int64_t now);

// Accepts a current code of the user's confirmed app once (see above).
// Errors: messages::kTotpNotEnabled; messages::kInvalidMfaCode.
base::Status CheckTotpCode(std::uint64_t user_id, std::string_view code, std::int64_t now);

// Uses one of the user's recovery codes (blanks, "-" and letter case aside).
// Errors: messages::kInvalidMfaCode when it is not one, or was used.
base::Status UseRecoveryCode(const db::User& user, std::string_view code);

// Removes the user's app and recovery codes. Errors: messages::kTotpNotEnabled.
base::Status DisableTotp(const db::User& user);

// Removes every factor of the user (administration); succeeds when there was none.
base::Status ResetFactors(const db::User& user);

// The recovery code's stored form.
std::string RecoveryCodeHash(std::uint64_t user_id, std::string_view code);

// --- the sign-in challenge ----------------------------------------------------------

// What the first factor was: the completed sign-in does what that one would have.
enum class SignInOrigin { kLogin, kVerifyEmail, kProvider };

struct Challenge {
  std::uint64_t user_id = 0;
  std::string email;
  SignInOrigin origin = SignInOrigin::kLogin;
  int failures = 0;
  std::int64_t expires = 0;
  std::string device;  // the device cookie's device, empty when none was presented
  std::string method;  // the first factor as the audit trail names it ("password", "link", "google", ...)
};

// The kind of entry (session/single_use.h).
session::SingleUseKind Challenges();

// Stores a challenge of `user` for the client of `http` and gives its token.
// Errors: PutSingleUse's (RateLimited with too many in flight; "session
// store unavailable").
base::Result<std::string> IssueChallenge(const http::Context& http, const db::User& user, SignInOrigin origin,
                                         std::int64_t now, std::string_view method);

// Takes the challenge of `token`. Errors: messages::kInvalidMfaToken when
// there is none, it has expired, or it was issued to a device cookie that
// this request does not carry; RateLimited (messages::kTooManyAttempts, the
// seconds it has left) once it has kMaxFailures failures (it stays, unusable).
base::Result<Challenge> TakeChallenge(const http::Context& http, std::string_view token, std::int64_t now);

// Puts a taken challenge back, with one failure more when `failed`.
void ReturnChallenge(const http::Context& http, std::string_view token, Challenge challenge, bool failed);

}  // namespace keyvane::mfa
