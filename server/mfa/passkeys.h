// Passkeys: WebAuthn ceremonies of this server as the relying party, over the
// checks of platform/webauthn, the table of server/db/passkey_store.h and
// challenges kept as single-use entries (server/session/single_use.h).
//
// A ceremony has two steps. Begin* makes a random challenge, keeps it for
// kPasskeyChallengeLifetime bound to what it is for (a registration of one
// user, a sign-in of one user or of whoever holds a discoverable credential)
// and answers the options for navigator.credentials.create() or .get() as
// JSON. Finish* takes the challenge back out of the browser's client data
// (once: a second answer to it finds nothing) and checks the answer against
// it, the relying party ID and the allowed origins.
//
// The relying party ID is WEBAUTHN_RP_ID, else the host of KEYVANE_URL; the
// origins are KEYVANE_URL's and those of WEBAUTHN_ORIGINS. A passkey's user
// handle is the owner's id text (a decimal number, nothing personal).
//
// Errors: a refused ceremony fails with a text of messages.h or the
// webauthn refusal's text ("webauthn: origin not allowed"); the store's
// errors pass on unchanged.
//
// Thread safety: every function is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/db/passkey_store.h"
#include "server/db/user.h"
#include "server/session/single_use.h"

namespace keyvane::mfa {

inline constexpr std::chrono::seconds kPasskeyChallengeLifetime{300};
// Passkeys one account may hold: it bounds the table and the options' lists.
inline constexpr std::int64_t kMaxPasskeysPerUser = 20;
inline constexpr std::size_t kMaxPasskeyNameBytes = 256;
// The name of a passkey registered without one.
inline constexpr std::string_view kDefaultPasskeyName = "Passkey";

// The kind of the challenges: 20 in flight per client, 10,000 in all.
session::SingleUseKind PasskeyChallenges();

struct RelyingParty {
  std::string id;
  std::vector<std::string> origins;  // serialised origins, KEYVANE_URL's first
};

// The relying party as the settings are now (KEYVANE_URL may take its port
// after start-up). Fails when there is no ID: WEBAUTHN_RP_ID and KEYVANE_URL
// are both empty.
base::Result<RelyingParty> CurrentRelyingParty();

// The start-up check of WEBAUTHN_ORIGINS (each entry an http or https origin
// without path) and WEBAUTHN_RP_ID (a host name, never an IP address, of
// which KEYVANE_URL's host and every listed origin's host are the same name
// or a subdomain: browsers refuse a ceremony otherwise). The error names the
// setting and the entry.
base::Status CheckPasskeySettings();

// Start-up, after InitDB: CheckPasskeySettings and the passkey table. A bad
// setting ends the process with status 2, a failed table with status 1.
void InitPasskeys();

// The options for navigator.credentials.create() for `user`: ES256, EdDSA
// and RS256 keys, the user's passkeys excluded, resident key and user
// verification preferred, no attestation. Refused with kTooManyPasskeys when
// the user holds kMaxPasskeysPerUser; PutSingleUse's errors (a client with
// too many ceremonies in flight).
base::Result<std::string> BeginRegistration(const db::User& user, std::string_view client);

// Checks the answer to a registration challenge of `user` (the JSON of
// PublicKeyCredential.toJSON()) and stores the passkey as `name` (trimmed;
// kDefaultPasskeyName when absent or blank). Refusals, in order:
// kPasskeyNameTooLong; a malformed credential; kPasskeyChallengeUnknown (no
// registration challenge of this user); the webauthn checks;
// kTooManyPasskeys; kPasskeyAlreadyRegistered. Gives the stored passkey.
base::Result<db::Passkey> FinishRegistration(const db::User& user, std::string_view credential,
                                             const std::optional<std::string>& name, std::string_view client,
                                             std::int64_t now);

// The options for navigator.credentials.get(): for `user`, with its usable
// passkeys allowed (kNoPasskeys when it has none); without a user, for any
// discoverable credential of this relying party. User verification required.
base::Result<std::string> BeginLogin(const db::User* user, std::string_view client);

// Whether an assertion must carry user verification.
enum class Verification { kRequired, kNotRequired };

// Checks the answer to a sign-in challenge and records the passkey's use.
// `owner`, when given, is the only user the assertion may sign in (a second
// factor after a password). Refusals, in order: a malformed credential;
// kPasskeyChallengeUnknown (no sign-in challenge, or one bound to another
// user than `owner`); kPasskeyNotRegistered; the webauthn refusal
// kWrongCredential when the passkey is not the challenge's user's or
// `owner`'s; kPasskeyDisabled; the webauthn checks (a counter that went
// back disables the passkey and is logged); kWrongCredential when the user
// handle is another user's, or absent while no user was named;
// kPasskeyUsedMeanwhile. Gives the passkey as it was before the use (its
// user_id is the user to sign in).
base::Result<db::Passkey> FinishLogin(std::string_view assertion, std::optional<std::uint64_t> owner,
                                      Verification verification, std::string_view client, std::int64_t now);

// A passkey name as stored: `name` without surrounding white space. Refused
// with kPasskeyNameEmpty when nothing is left, kPasskeyNameTooLong past
// kMaxPasskeyNameBytes.
base::Result<std::string> PasskeyName(std::string_view name);

}  // namespace keyvane::mfa
