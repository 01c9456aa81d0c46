/*
 * Manages authenticator-app secrets and recovery codes, and the short-lived challenge between the
 * first and second proof of a sign-in. EnrollTotp stores a sealed pending secret and ConfirmTotp
 * activates it and hands out recovery codes; after that CheckTotpCode and UseRecoveryCode accept
 * proofs. The challenge lives in the single-use session store: IssueChallenge writes it and
 * TakeChallenge removes it, so a caller whose user may try again must put it back with
 * ReturnChallenge. The factor functions reach the database through the global db::Mgr, while
 * InitFactors works on the manager it is given.
 */
#include "server/mfa/mfa.h"

#include <algorithm>
#include <iterator>

#include "server/db/passkey_store.h"

#include <charconv>
#include <optional>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/status_macros.h"
#include "http/context.h"
#include "otp/otp.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/db/factor_store.h"
#include "server/limits/device_cookie.h"
#include "server/limits/limits.h"
#include "server/mail/account_mails.h"

namespace keyvane::mfa {

namespace {

constexpr std::string_view kIssuer = "Keyvane";

// Built on each call from the global db::Mgr, which must therefore be set before a function that
// uses this runs.
db::FactorStore Store() { return db::FactorStore(*db::Mgr); }

std::string UserText(std::uint64_t user_id) { return std::to_string(user_id); }

// The key of the app secrets: MFA_ENCRYPTION_KEY through HKDF, labelled for them.
base::SealKey SecretKey() {
  return base::SealKey::Derive(constants::MFA_ENCRYPTION_KEY, "keyvane totp secret");
}

// The context binds a sealed secret to its user.
std::string SecretContext(std::uint64_t user_id) { return "totp:" + UserText(user_id); }

base::Result<std::string> Seal(std::uint64_t user_id, std::string_view secret) {
  if (constants::MFA_ENCRYPTION_KEY.empty()) return base::Fail(messages::kMfaKeyMissing);
  std::string sealed = base::Seal(SecretKey(), secret, SecretContext(user_id));
  // An empty result stands for failure here, so EnrollTotp stops before an unusable value reaches
  // the table.
  if (sealed.empty()) return base::Fail(base::Error::Internal("mfa: sealing the secret failed"));
  return sealed;
}

base::Result<std::string> Open(const db::TotpFactor& factor) {
  if (constants::MFA_ENCRYPTION_KEY.empty()) return base::Fail(messages::kMfaKeyMissing);
  // Key label and context must match those used in Seal, for user 42 the context "totp:42".
  // Changing either text would leave the secrets already stored unreadable.
  std::optional<std::string> secret = base::Open(SecretKey(), factor.Secret, SecretContext(factor.UserID));
  // Another key than the one it was sealed under, or a changed row.
  if (!secret)
    return base::Fail(base::Error::Internal("mfa: a stored secret does not open under MFA_ENCRYPTION_KEY"));
  return std::move(*secret);
}

// Ten random base32 characters (50 bits) shown as "xxxxx-xxxxx".
base::Result<std::string> NewRecoveryCode() {
  KV_ASSIGN_OR_RETURN(const std::string bytes, otp::GenerateSecret(16));
  // Sixteen bytes encode to 26 base32 characters, of which the first ten are kept. The hyphen is
  // for reading only, since NormalizedCode drops it before hashing.
  std::string text = otp::Base32Encode(bytes).substr(0, 10);
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text.substr(0, 5) + "-" + text.substr(5);
}

// A recovery code as typed: lower case, without blanks and "-".
std::string NormalizedCode(std::string_view code) {
  // "ABCDE-fg2 34" becomes "abcdefg234". Both the stored hash and the hash of a typed code go
  // through here, so a change to these rules invalidates codes already handed out.
  std::string out;
  for (char c : code) {
    if (c == ' ' || c == '-' || c == '\t') continue;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// The store is keyed by the token's hash, so its keys do not reveal usable tokens. Issuing, taking
// and returning must all derive the key this way to find the same entry.
std::string ChallengeKey(std::string_view token) { return base::Sha256Hex(token); }

// Seven fields separated by newlines, in the order Decode reads them. The email comes last because
// Decode takes the whole remainder for it; device and method must not contain a newline, or the
// later fields would shift.
std::string Encode(const Challenge& c) {
  return UserText(c.user_id) + "\n" + std::to_string(static_cast<int>(c.origin)) + "\n" +
         std::to_string(c.failures) + "\n" + std::to_string(c.expires) + "\n" + c.device + "\n" + c.method +
         "\n" + c.email;
}

template <class T>
bool Number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text has to be a number: "12x" stops early and fails, as does an empty field, and
  // "-1" fails for the unsigned user id.
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Challenge> Decode(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Cuts off the six fields before the email. An empty value has no newline and ends here with
  // nullopt, which is how TakeChallenge notices that the store had no entry.
  for (int i = 0; i < 6; ++i) {
    std::size_t nl = value.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    parts.push_back(value.substr(start, nl - start));
    start = nl + 1;
  }
  Challenge c;
  int origin = 0;
  // The origin is checked before the cast because only 0 to 2 name a SignInOrigin. A new
  // enumerator needs this bound raised, or its challenges will not decode.
  if (!Number(parts[0], c.user_id) || !Number(parts[1], origin) || !Number(parts[2], c.failures) ||
      !Number(parts[3], c.expires) || origin < 0 || origin > 2) {
    return std::nullopt;
  }
  c.origin = static_cast<SignInOrigin>(origin);
  c.device = std::string(parts[4]);
  c.method = std::string(parts[5]);
  c.email = std::string(value.substr(start));
  return c;
}

// The device of the request's device cookie for `email`, empty when it carries none.
std::string DeviceOfRequest(const http::Context& http, std::string_view email, std::int64_t now) {
  std::optional<std::string> cookie = http.GetCookie(limits::kDeviceCookie);
  if (!cookie) return "";
  // A cookie that yields no device for this email at this time is treated like a missing one.
  std::optional<std::string> device = limits::DeviceOf(*cookie, email, now);
  return device ? *device : "";
}

}  // namespace

base::Status InitFactors(db::Manager& manager) {
  KV_RETURN_IF_ERROR(db::CreateTables(manager, db::FactorTables()));
  // Passkeys are second factors too: whether a user has one is asked of their table.
  KV_RETURN_IF_ERROR(db::CreatePasskeyTables(manager));
  // The stored factors are counted only when the key is empty. With a key set, start-up does not
  // test whether it opens them; a wrong key shows up later, in Open.
  if (!constants::MFA_ENCRYPTION_KEY.empty()) return {};
  KV_ASSIGN_OR_RETURN(const std::int64_t stored, db::FactorStore(manager).CountFactors());
  if (stored > 0) return base::Fail(messages::kMfaKeyMissing);
  return {};
}

base::Result<bool> HasTotp(std::uint64_t user_id) { return Store().HasConfirmedTotp(user_id); }

base::Result<bool> HasSecondFactor(std::uint64_t user_id) {
  // The passkey table is asked only when there is no confirmed app. A failed query is returned as
  // an error and not as false, so callers can tell an outage from an account without a second
  // factor.
  KV_ASSIGN_OR_RETURN(const bool totp, Store().HasConfirmedTotp(user_id));
  if (totp) return true;
  KV_ASSIGN_OR_RETURN(const std::int64_t passkeys, db::CountUsablePasskeys(*db::Mgr, user_id));
  return passkeys > 0;
}

base::Result<std::vector<std::uint64_t>> UsersWithSecondFactor() {
  KV_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> totp, Store().UsersWithConfirmedTotp());
  KV_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> passkeys, db::UsersWithUsablePasskeys(*db::Mgr));
  std::vector<std::uint64_t> both;
  // set_union needs both lists in ascending order, which the two queries must provide. A user in
  // both appears once: {1, 3} and {3, 5} give {1, 3, 5}.
  std::set_union(totp.begin(), totp.end(), passkeys.begin(), passkeys.end(), std::back_inserter(both));
  return both;
}

base::Result<TotpEnrollment> EnrollTotp(const db::User& user, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(std::string secret, otp::GenerateSecret(20));
  // Sealing comes first so that a missing key ends the enrolment before anything is stored. The
  // raw secret is erased on this failure path and again below once its text forms are made.
  base::Result<std::string> sealed = Seal(user.ID, secret);
  if (!sealed) {
    base::SecureErase(secret.data(), secret.size());
    return base::Fail(sealed.error());
  }
  TotpEnrollment enrollment;
  enrollment.secret = otp::Base32Encode(secret);
  enrollment.uri = otp::TotpUri(kIssuer, user.Email, secret);
  base::SecureErase(secret.data(), secret.size());
  // Drawn before the store is written, so a failure here leaves an earlier pending secret in
  // place.
  KV_ASSIGN_OR_RETURN(enrollment.qr_svg, otp::QrSvg(enrollment.uri));
  KV_ASSIGN_OR_RETURN(const bool stored, Store().PutPendingTotp(user.ID, *sealed, now));
  if (!stored) return base::Fail(messages::kTotpAlreadyEnabled);
  return enrollment;
}

base::Result<std::vector<std::string>> ConfirmTotp(const db::User& user, std::string_view code,
                                                   std::int64_t now) {
  KV_ASSIGN_OR_RETURN(const std::optional<db::TotpFactor> factor, Store().GetTotp(user.ID));
  // ConfirmedAt above zero marks an active app. It cannot be confirmed again, which would issue a
  // second set of recovery codes.
  if (!factor || factor->ConfirmedAt > 0) return base::Fail(messages::kTotpNotEnrolled);
  KV_ASSIGN_OR_RETURN(std::string secret, Open(*factor));
  // No code of this secret has been accepted yet, so there is no last step to pass. The matched
  // step goes to the store below, so the confirming code cannot serve for a sign-in as well.
  std::optional<std::uint64_t> step = otp::Verify(secret, code, now, std::nullopt);
  base::SecureErase(secret.data(), secret.size());
  if (!step) return base::Fail(messages::kInvalidMfaCode);
  // The clear codes go only to the caller and the hashes only to the store. They are returned
  // after ConfirmTotp has succeeded there, so a user does not receive codes that were not saved.
  std::vector<std::string> codes, hashes;
  for (int i = 0; i < kRecoveryCodes; ++i) {
    KV_ASSIGN_OR_RETURN(std::string one, NewRecoveryCode());
    hashes.push_back(RecoveryCodeHash(user.ID, one));
    codes.push_back(std::move(one));
  }
  KV_ASSIGN_OR_RETURN(const bool confirmed, Store().ConfirmTotp(user.ID, *step, hashes, now));
  if (!confirmed) return base::Fail(messages::kTotpNotEnrolled);
  mail::QueueFactorChangedMail(user.Email, mail::FactorChange::kTotpEnabled);
  return codes;
}

base::Status CheckTotpCode(std::uint64_t user_id, std::string_view code, std::int64_t now) {
  db::FactorStore store = Store();
  KV_ASSIGN_OR_RETURN(const std::optional<db::TotpFactor> factor, store.GetTotp(user_id));
  if (!factor || factor->ConfirmedAt <= 0) return base::Fail(messages::kTotpNotEnabled);
  KV_ASSIGN_OR_RETURN(std::string secret, Open(*factor));
  // If two requests carry the same code, both may read LastStep 7 and match step 8. The
  // conditional write below then succeeds for one, and the other gets the answer for a wrong code.
  std::optional<std::uint64_t> step = otp::Verify(secret, code, now, factor->LastStep);
  base::SecureErase(secret.data(), secret.size());
  if (!step) return base::Fail(messages::kInvalidMfaCode);
  // Another request may have used this step since the read.
  KV_ASSIGN_OR_RETURN(const bool advanced, store.AdvanceTotpStep(user_id, *step));
  if (!advanced) return base::Fail(messages::kInvalidMfaCode);
  return {};
}

std::string RecoveryCodeHash(std::uint64_t user_id, std::string_view code) {
  // The user id is part of the hashed text, so the same code gives different hashes for two users.
  // ConfirmTotp and UseRecoveryCode both depend on this exact form.
  return base::Sha256Hex("keyvane recovery code:" + UserText(user_id) + ":" + NormalizedCode(code));
}

base::Status UseRecoveryCode(const db::User& user, std::string_view code) {
  // Input such as "- -" has nothing left after normalizing and is refused without asking the
  // store.
  if (NormalizedCode(code).empty()) return base::Fail(messages::kInvalidMfaCode);
  KV_ASSIGN_OR_RETURN(const bool used, Store().UseRecoveryCode(user.ID, RecoveryCodeHash(user.ID, code)));
  if (!used) return base::Fail(messages::kInvalidMfaCode);
  mail::QueueFactorChangedMail(user.Email, mail::FactorChange::kRecoveryCodeUsed);
  return {};
}

base::Status DisableTotp(const db::User& user) {
  // Passkeys are left alone, so HasSecondFactor may still hold afterwards.
  KV_ASSIGN_OR_RETURN(const bool had, Store().DeleteFactors(user.ID));
  if (!had) return base::Fail(messages::kTotpNotEnabled);
  mail::QueueFactorChangedMail(user.Email, mail::FactorChange::kTotpDisabled);
  return {};
}

base::Status ResetFactors(const db::User& user) {
  KV_ASSIGN_OR_RETURN(bool had, Store().DeleteFactors(user.ID));
  // Runs whether or not an app was found, so both kinds are removed. The notice is sent once if
  // either existed.
  KV_ASSIGN_OR_RETURN(const std::int64_t passkeys, db::DeleteUserPasskeys(*db::Mgr, user.ID));
  had = had || passkeys > 0;
  if (had) mail::QueueFactorChangedMail(user.Email, mail::FactorChange::kFactorsReset);
  return {};
}

// The entry's lifetime equals the expiry written into the challenge. The key prefix keeps these
// entries apart from the passkey challenges in the same store.
session::SingleUseKind Challenges() {
  return {.key_prefix = "mfa_challenge_",
          .sets = "mfa_challenges",
          .lifetime = std::chrono::seconds(kChallengeLifetimeSeconds),
          .per_client = 20,
          .total = 10000};
}

base::Result<std::string> IssueChallenge(const http::Context& http, const db::User& user, SignInOrigin origin,
                                         std::int64_t now, std::string_view method) {
  unsigned char bytes[32];
  if (!base::RandomBytes(bytes)) return base::Fail(base::Error::Internal("mfa: no random bytes"));
  std::string token =
      base::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // Expiry is an absolute time: issued at 1000, the challenge expires at 1300 and is refused from
  // 1300 on.
  Challenge challenge{.user_id = user.ID,
                      .email = user.Email,
                      .origin = origin,
                      .failures = 0,
                      .expires = now + kChallengeLifetimeSeconds,
                      .device = DeviceOfRequest(http, user.Email, now),
                      .method = std::string(method)};
  KV_RETURN_IF_ERROR(
      session::PutSingleUse(Challenges(), ChallengeKey(token), Encode(challenge), limits::ClientKeyOf(http)));
  return token;
}

base::Result<Challenge> TakeChallenge(const http::Context& http, std::string_view token, std::int64_t now) {
  if (token.empty()) return base::Fail(messages::kInvalidMfaToken);
  const std::string key = ChallengeKey(token);
  // Taking removes the entry, so of two simultaneous requests with one token only one gets the
  // challenge. Every path below that should leave it usable has to put it back.
  std::optional<Challenge> challenge =
      Decode(session::TakeSingleUse(Challenges(), key, limits::ClientKeyOf(http)));
  if (!challenge || challenge->expires <= now) return base::Fail(messages::kInvalidMfaToken);
  // A challenge issued without a device cookie skips this test. On a mismatch it goes back without
  // a failure added, so requests from another browser do not use up the owner's attempts.
  if (!challenge->device.empty() && DeviceOfRequest(http, challenge->email, now) != challenge->device) {
    // Not this browser's: it stays for the one it belongs to.
    ReturnChallenge(http, token, *challenge, false);
    return base::Fail(messages::kInvalidMfaToken);
  }
  // The fifth failure is still put back, with the count at 5, and the next take ends here. It is
  // stored again so that the client keeps getting the waiting time, 200 seconds if it expires at
  // 1300 and now is 1100.
  if (challenge->failures >= kMaxFailures) {
    const std::int64_t left = challenge->expires - now;
    ReturnChallenge(http, token, *challenge, false);
    return base::Fail(base::Error::RateLimited(std::string(messages::kTooManyAttempts), left));
  }
  return std::move(*challenge);
}

void ReturnChallenge(const http::Context& http, std::string_view token, Challenge challenge, bool failed) {
  // The expiry inside the challenge is left as it was, so putting it back does not extend the time
  // to sign in. The result of the write is ignored; if it fails, the token is unknown from then on
  // and the user starts over.
  if (failed) ++challenge.failures;
  (void)session::PutSingleUse(Challenges(), ChallengeKey(token), Encode(challenge),
                              limits::ClientKeyOf(http));
}

}  // namespace keyvane::mfa
