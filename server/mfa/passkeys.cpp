/*
 * Runs the server side of the WebAuthn ceremonies that register a passkey and sign in with one.
 * BeginRegistration and BeginLogin store a fresh challenge together with its purpose and return
 * the options for the browser as JSON. FinishRegistration and FinishLogin parse the reply, take
 * that challenge, compare the purpose and have the webauthn library verify the rest. Taking spends
 * the challenge, so a reply that fails a later check needs a new ceremony. The relying party is
 * computed from the settings in each of these calls, and InitPasskeys checks those settings and
 * makes the table at start-up.
 */
#include "server/mfa/passkeys.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/status_macros.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/links/urls.h"
#include "webauthn/webauthn.h"

namespace keyvane::mfa {
namespace {

namespace json = boost::json;

// Purposes look like "register:42", "login:42" or "login:". The prefixes stop a challenge issued
// for one ceremony from being answered in the other.
constexpr std::string_view kRegisterPrefix = "register:";
constexpr std::string_view kLoginPrefix = "login:";
// The algorithms offered, in the order of preference.
constexpr std::array<webauthn::Algorithm, 3> kAlgorithms = {
    webauthn::Algorithm::kEdDsa, webauthn::Algorithm::kEs256, webauthn::Algorithm::kRs256};
// Transports kept of a registration: at most this many names of letters and "-".
constexpr std::size_t kMaxTransports = 8;
constexpr std::size_t kMaxTransportBytes = 32;

std::string IdText(std::uint64_t user_id) { return std::to_string(user_id); }

// Refusals of what the client sent or asked for are Invalid errors. Broken stored data is reported
// as Internal instead, and store errors keep their own kind.
base::Error Refused(std::string_view text) { return base::Error::Invalid(std::string(text)); }
base::Error Refused(const webauthn::Refusal& refusal) { return base::Error::Invalid(refusal.message); }

bool IsIpLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos || host.starts_with('[')) return true;
  return !host.empty() &&
         std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Whether `host` is `rp_id` or a subdomain of it.
bool WithinRpId(std::string_view host, std::string_view rp_id) {
  // For "login.example.com" and "example.com" the character at 17 - 11 - 1 = 5 is the dot, so it
  // matches; "badexample.com" has "d" at that place and does not. The size test keeps the index
  // from wrapping below zero.
  return host == rp_id ||
         (host.size() > rp_id.size() && host.ends_with(rp_id) && host[host.size() - rp_id.size() - 1] == '.');
}

// Trims spaces, but not tabs, and drops empty entries: " a, ,b," gives "a" and "b".
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// An entry of WEBAUTHN_ORIGINS as browsers write an origin, or nothing.
std::optional<links::Origin> ListedOrigin(std::string_view entry) {
  auto origin = links::ParseOrigin(entry);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https")) return std::nullopt;
  // Nothing after the authority but one "/".
  const std::size_t authority = entry.find("://") + 3;
  const std::size_t path = entry.find_first_of("/?#", authority);
  if (path != std::string_view::npos && entry.substr(path) != "/") return std::nullopt;
  return origin;
}

// Empty when the random source fails; NewCeremonyChallenge tests for that before storing anything.
std::string RandomChallenge() {
  std::array<unsigned char, 32> bytes{};
  if (!base::RandomBytes(bytes)) return {};
  return base::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Sixteen bytes as 32 hex digits, high half first, so the byte 0xa7 becomes "a7". Empty on
// failure, which FinishRegistration checks before it adds the row.
std::string RandomId() {
  std::array<unsigned char, 16> bytes{};
  if (!base::RandomBytes(bytes)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A descriptor of allowCredentials or excludeCredentials.
json::object Descriptor(const db::Passkey& passkey) {
  json::object out{{"type", "public-key"}, {"id", base::Base64UrlEncode(passkey.credential_id)}};
  // The member is optional in WebAuthn and is left out when no transports were kept.
  if (!passkey.transports.empty()) {
    json::array transports;
    for (const std::string& t : passkey.transports) transports.emplace_back(t);
    out["transports"] = std::move(transports);
  }
  return out;
}

// Keeps a new challenge for `purpose` and gives it.
base::Result<std::string> NewCeremonyChallenge(std::string_view purpose, std::string_view client) {
  std::string challenge = RandomChallenge();
  if (challenge.empty()) return base::Fail(messages::kRandomSourceUnavailable);
  // The challenge is the key and the purpose the value. A purpose must not be empty, because
  // TakeCeremonyChallenge reads an empty value as an unknown challenge; the prefixes ensure that.
  KV_RETURN_IF_ERROR(session::PutSingleUse(PasskeyChallenges(), challenge, purpose, client));
  return challenge;
}

// Takes the challenge the client data of `client_data_json` answers; the
// challenge and what it was for, or kPasskeyChallengeUnknown.
base::Result<std::pair<std::string, std::string>> TakeCeremonyChallenge(std::string_view client_data_json,
                                                                        std::string_view client) {
  // The client data is not verified yet and serves only to find the entry. The signature and
  // origin checks come later, in the webauthn calls of the Finish functions.
  std::optional<std::string> challenge = webauthn::ClientDataChallenge(client_data_json);
  if (!challenge) return base::Fail(Refused(webauthn::ReasonText(webauthn::Reason::kMalformedClientData)));
  // Challenges issued here encode 32 bytes and take at most 44 characters, so a longer one cannot
  // be ours and is refused before it is used as a store key.
  if (challenge->empty() || challenge->size() > 128)
    return base::Fail(Refused(messages::kPasskeyChallengeUnknown));
  // The entry is gone after this, so sending the same reply twice fails the second time.
  std::string purpose = session::TakeSingleUse(PasskeyChallenges(), *challenge, client);
  if (purpose.empty()) return base::Fail(Refused(messages::kPasskeyChallengeUnknown));
  return std::pair{std::move(*challenge), std::move(purpose)};
}

// Registration passes false for user verification, while a login passes what its caller asked for.
// The challenge is the one just taken from the store.
webauthn::Expectations Expect(const RelyingParty& rp, std::string challenge, bool user_verification) {
  webauthn::Expectations expect;
  expect.rp_id = rp.id;
  expect.origins = rp.origins;
  expect.challenge = std::move(challenge);
  expect.require_user_verification = user_verification;
  return expect;
}

// The transports worth keeping: short names of lower-case letters and "-".
std::vector<std::string> KeptTransports(const std::vector<std::string>& given) {
  // Unsuitable names are skipped without refusing the registration, since transports are only
  // hints. {"usb", "USB", "usb", "nfc"} keeps "usb" and "nfc", and the limit counts kept names,
  // not given ones.
  std::vector<std::string> out;
  for (const std::string& t : given) {
    if (out.size() == kMaxTransports) break;
    const bool plain =
        !t.empty() && t.size() <= kMaxTransportBytes &&
        std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
    if (plain && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

// The counter an assertion claims, for the log ("?" when unreadable).
std::string AssertedCount(const webauthn::AssertionCredential& assertion) {
  const auto bytes = base::Base64UrlDecode(assertion.authenticator_data);
  if (!bytes) return "?";
  const auto data = webauthn::ParseAuthenticatorData(*bytes);
  return data ? std::to_string(data->sign_count) : "?";
}

// "A" and "B" give "A B", a last name alone stands without a leading blank, and with neither the
// email is used.
std::string DisplayName(const db::User& user) {
  std::string name = user.FirstName;
  if (!user.LastName.empty()) name += (name.empty() ? "" : " ") + user.LastName;
  return name.empty() ? user.Email : name;
}

}  // namespace

session::SingleUseKind PasskeyChallenges() {
  // Filled by position: key prefix, set name, lifetime, limit per client, limit in total.
  // Reordering the fields of SingleUseKind would silently mix up the two texts or the two limits.
  return {"webauthn_challenge_", "webauthn_challenges", kPasskeyChallengeLifetime, 20, 10000};
}

base::Result<RelyingParty> CurrentRelyingParty() {
  RelyingParty rp;
  const std::string url = constants::KeyvaneURL();
  const std::optional<links::Origin> own = links::ParseOrigin(url);
  if (own) rp.origins.push_back(own->Serialize());
  rp.id = constants::WEBAUTHN_RP_ID;
  if (rp.id.empty() && own) rp.id = own->host;
  if (rp.id.empty()) return base::Fail("passkeys need WEBAUTHN_RP_ID or KEYVANE_URL");
  for (const std::string& entry : SplitList(constants::WEBAUTHN_ORIGINS)) {
    // An entry that does not parse is skipped here without a word; CheckPasskeySettings is what
    // reports it.
    if (auto origin = ListedOrigin(entry)) {
      std::string text = origin->Serialize();
      if (std::find(rp.origins.begin(), rp.origins.end(), text) == rp.origins.end()) {
        rp.origins.push_back(std::move(text));
      }
    }
  }
  return rp;
}

base::Status CheckPasskeySettings() {
  std::vector<links::Origin> origins;
  for (const std::string& entry : SplitList(constants::WEBAUTHN_ORIGINS)) {
    auto origin = ListedOrigin(entry);
    if (!origin) return base::Fail("WEBAUTHN_ORIGINS: not an http or https origin: \"" + entry + "\"");
    origins.push_back(std::move(*origin));
  }
  const std::string& rp_id = constants::WEBAUTHN_RP_ID;
  // Without a configured id there is nothing to compare; CurrentRelyingParty then takes the host
  // of the own URL.
  if (rp_id.empty()) return {};
  // Upper case is refused because WithinRpId compares byte by byte.
  const bool name = std::all_of(rp_id.begin(), rp_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  // front() and back() are valid here because an empty id has already returned above.
  if (!name || IsIpLiteral(rp_id) || rp_id.front() == '.' || rp_id.back() == '.') {
    return base::Fail("WEBAUTHN_RP_ID is not a host name in lower case: \"" + rp_id + "\"");
  }
  // The own origin is accepted in ceremonies too, so it has to fit the id like the listed ones.
  // Placed first, it is also the first to be named in an error.
  if (auto own = links::ParseOrigin(constants::KeyvaneURL()); own) origins.insert(origins.begin(), *own);
  for (const links::Origin& origin : origins) {
    if (!WithinRpId(origin.host, rp_id)) {
      return base::Fail("WEBAUTHN_RP_ID \"" + rp_id + "\" is neither the host of " + origin.Serialize() +
                        " nor a domain above it");
    }
  }
  return {};
}

// Settings are checked before the database is touched, and a failure of either step goes to
// base::Fatal. db::Mgr must be set by then.
void InitPasskeys() {
  if (base::Status checked = CheckPasskeySettings(); !checked) base::Fatal(2, checked.error().message());
  if (base::Status made = db::CreatePasskeyTables(*db::Mgr); !made) {
    base::Fatal(1, "Failed to make the passkey table:", made.error().message());
  }
}

base::Result<std::string> PasskeyName(std::string_view name) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = name.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return base::Fail(Refused(messages::kPasskeyNameEmpty));
  // A character that is not blank was found above, so the search from the end cannot fail. In "
  // key " the first is at 2 and the last at 4, which leaves three bytes.
  name = name.substr(first, name.find_last_not_of(kBlank) - first + 1);
  // The limit applies after trimming and counts bytes, so letters outside ASCII use up more than
  // one each in UTF-8.
  if (name.size() > kMaxPasskeyNameBytes) return base::Fail(Refused(messages::kPasskeyNameTooLong));
  return std::string(name);
}

base::Result<std::string> BeginRegistration(const db::User& user, std::string_view client) {
  KV_ASSIGN_OR_RETURN(const RelyingParty rp, CurrentRelyingParty());
  KV_ASSIGN_OR_RETURN(const std::vector<db::Passkey> existing, db::ListPasskeys(*db::Mgr, user.ID));
  // Tested before a challenge is made, so a refused user does not take up one of the client's
  // places in the store.
  if (static_cast<std::int64_t>(existing.size()) >= kMaxPasskeysPerUser) {
    return base::Fail(Refused(messages::kTooManyPasskeys));
  }
  KV_ASSIGN_OR_RETURN(const std::string challenge,
                      NewCeremonyChallenge(std::string(kRegisterPrefix) + IdText(user.ID), client));
  json::array params;
  for (webauthn::Algorithm alg : kAlgorithms) {
    params.push_back(json::object{{"type", "public-key"}, {"alg", static_cast<int>(alg)}});
  }
  json::array exclude;
  // Disabled passkeys are listed too, so an authenticator that holds one is asked not to register
  // again for this account.
  for (const db::Passkey& p : existing) exclude.push_back(Descriptor(p));
  // The user id goes out as the encoded decimal text, and authenticators give it back as the user
  // handle that FinishLogin compares with IdText. Another form here would lock out passkeys made
  // before the change. User verification is only preferred, in line with the false that
  // FinishRegistration passes to Expect.
  const json::object options{
      {"rp", json::object{{"id", rp.id}, {"name", rp.id}}},
      {"user", json::object{{"id", base::Base64UrlEncode(IdText(user.ID))},
                            {"name", user.Email},
                            {"displayName", DisplayName(user)}}},
      {"challenge", challenge},
      {"pubKeyCredParams", std::move(params)},
      {"timeout", std::chrono::milliseconds(kPasskeyChallengeLifetime).count()},
      {"excludeCredentials", std::move(exclude)},
      {"authenticatorSelection",
       json::object{
           {"residentKey", "preferred"}, {"requireResidentKey", false}, {"userVerification", "preferred"}}},
      {"attestation", "none"},
      {"extensions", json::object{{"credProps", true}}},
  };
  return json::serialize(options);
}

base::Result<db::Passkey> FinishRegistration(const db::User& user, std::string_view credential,
                                             const std::optional<std::string>& name, std::string_view client,
                                             std::int64_t now) {
  std::string stored_name(kDefaultPasskeyName);
  // A missing or blank name falls back to the default instead of failing in PasskeyName. Names are
  // checked before the challenge is taken, so one that is too long does not spend it.
  if (name && name->find_first_not_of(" \t\r\n") != std::string::npos) {
    KV_ASSIGN_OR_RETURN(stored_name, PasskeyName(*name));
  }
  auto parsed = webauthn::ParseRegistrationJson(credential);
  if (!parsed) return base::Fail(Refused(parsed.error()));
  KV_ASSIGN_OR_RETURN(auto taken, TakeCeremonyChallenge(parsed->client_data_json, client));
  // The challenge has to be a registration begun for this same user; one begun for another account
  // or for a login is refused as unknown.
  if (taken.second != std::string(kRegisterPrefix) + IdText(user.ID)) {
    return base::Fail(Refused(messages::kPasskeyChallengeUnknown));
  }
  KV_ASSIGN_OR_RETURN(const RelyingParty rp, CurrentRelyingParty());
  auto registration = webauthn::VerifyRegistration(*parsed, Expect(rp, std::move(taken.first), false));
  if (!registration) return base::Fail(Refused(registration.error()));

  // Tested again because other registrations of this user may have finished since
  // BeginRegistration looked.
  KV_ASSIGN_OR_RETURN(const std::int64_t held, db::CountUsablePasskeys(*db::Mgr, user.ID));
  if (held >= kMaxPasskeysPerUser) return base::Fail(Refused(messages::kTooManyPasskeys));
  db::Passkey passkey{.id = RandomId(),
                      .user_id = user.ID,
                      .credential_id = registration->credential_id,
                      .public_key = registration->public_key.cose(),
                      .sign_count = registration->sign_count,
                      .transports = KeptTransports(registration->transports),
                      .name = std::move(stored_name),
                      .created_at = now};
  if (passkey.id.empty()) return base::Fail(messages::kRandomSourceUnavailable);
  KV_ASSIGN_OR_RETURN(const bool added, db::AddPasskey(*db::Mgr, passkey));
  // The store declined the row because the credential is already registered; the existing passkey
  // is not replaced.
  if (!added) return base::Fail(Refused(messages::kPasskeyAlreadyRegistered));
  return passkey;
}

// With a user, only that user's usable passkeys are offered and the challenge is bound to the
// account. With null, the list stays empty and the browser offers whatever passkeys it holds for
// the relying party.
base::Result<std::string> BeginLogin(const db::User* user, std::string_view client) {
  KV_ASSIGN_OR_RETURN(const RelyingParty rp, CurrentRelyingParty());
  json::array allow;
  if (user != nullptr) {
    KV_ASSIGN_OR_RETURN(const std::vector<db::Passkey> held, db::ListPasskeys(*db::Mgr, user->ID));
    for (const db::Passkey& p : held) {
      if (p.disabled_at == 0) allow.push_back(Descriptor(p));
    }
    // WebAuthn reads an empty list as no restriction, so for a known user it must not be sent.
    if (allow.empty()) return base::Fail(Refused(messages::kNoPasskeys));
  }
  const std::string purpose = std::string(kLoginPrefix) + (user != nullptr ? IdText(user->ID) : "");
  KV_ASSIGN_OR_RETURN(const std::string challenge, NewCeremonyChallenge(purpose, client));
  json::object options{
      {"challenge", challenge},
      {"timeout", std::chrono::milliseconds(kPasskeyChallengeLifetime).count()},
      {"rpId", rp.id},
      {"allowCredentials", std::move(allow)},
      {"userVerification", "required"},
  };
  return json::serialize(options);
}

// The account can be fixed from two sides: the challenge, when BeginLogin had a user, and owner,
// when the caller already knows who is signing in. Whichever is present must agree with the owner
// of the passkey found.
base::Result<db::Passkey> FinishLogin(std::string_view assertion, std::optional<std::uint64_t> owner,
                                      Verification verification, std::string_view client, std::int64_t now) {
  auto parsed = webauthn::ParseAssertionJson(assertion);
  if (!parsed) return base::Fail(Refused(parsed.error()));
  KV_ASSIGN_OR_RETURN(auto taken, TakeCeremonyChallenge(parsed->client_data_json, client));
  if (!taken.second.starts_with(kLoginPrefix)) return base::Fail(Refused(messages::kPasskeyChallengeUnknown));
  const std::string bound = taken.second.substr(kLoginPrefix.size());  // empty: anyone's
  // An unbound challenge is acceptable even with an owner given, since the passkey's own user is
  // compared with the owner further down.
  if (owner && !bound.empty() && bound != IdText(*owner)) {
    return base::Fail(Refused(messages::kPasskeyChallengeUnknown));
  }
  const std::optional<std::string> credential_id = base::Base64UrlDecode(parsed->id);
  if (!credential_id || credential_id->empty()) {
    return base::Fail(Refused(webauthn::ReasonText(webauthn::Reason::kMalformedInput)));
  }
  base::Result<db::Passkey> found = db::FindPasskeyByCredential(*db::Mgr, *credential_id);
  if (!found) {
    // A credential nobody registered is the client's error; other store failures are passed on
    // unchanged.
    if (found.error().IsNotFound()) return base::Fail(Refused(messages::kPasskeyNotRegistered));
    return base::Fail(found.error());
  }
  const db::Passkey& passkey = *found;
  const std::string wrong_credential(webauthn::ReasonText(webauthn::Reason::kWrongCredential));
  // The credential id comes from the client and may name any account's passkey, so its user is
  // checked against both the bound user and the owner before the signature is looked at.
  if ((!bound.empty() && bound != IdText(passkey.user_id)) || (owner && *owner != passkey.user_id)) {
    return base::Fail(Refused(wrong_credential));
  }
  // A disabled passkey ends here, before its key is read or a signature verified.
  if (passkey.disabled_at != 0) return base::Fail(Refused(messages::kPasskeyDisabled));

  auto key = webauthn::PublicKey::FromCose(passkey.public_key);
  if (!key)
    return base::Fail(base::Error::Internal("stored passkey " + passkey.id + ": " + key.error().message));
  KV_ASSIGN_OR_RETURN(const RelyingParty rp, CurrentRelyingParty());
  // The signature is checked with the stored public key and the counter with the stored
  // sign_count, not with values from the reply. User verification is enforced only for
  // Verification::kRequired.
  auto verified =
      webauthn::VerifyAssertion(*parsed, passkey.credential_id, *key, passkey.sign_count,
                                Expect(rp, std::move(taken.first), verification == Verification::kRequired));
  if (!verified) {
    if (verified.error().reason == webauthn::Reason::kSignCountWentBack) {
      // The authenticator's counter is behind the stored one: a copy of the
      // key may be in use elsewhere. No further sign-in with it.
      base::Result<bool> disabled = db::DisablePasskey(*db::Mgr, passkey.id, now);
      base::Log("Passkey", passkey.id, "of user", passkey.user_id,
                "disabled: its signature counter went back from", passkey.sign_count, "to",
                AssertedCount(*parsed));
      // The event is logged in either case. If the disabling write failed, the caller gets that
      // store error, because the passkey is then not known to be disabled.
      if (!disabled) return base::Fail(disabled.error());
      return base::Fail(Refused(messages::kPasskeyDisabled));
    }
    return base::Fail(Refused(verified.error()));
  }
  // A handle that is present must name the passkey's user. A missing one is accepted only if the
  // challenge was bound to a user, since a login begun without one relies on the handle to name
  // the account.
  if (verified->user_handle.empty() ? bound.empty() : verified->user_handle != IdText(passkey.user_id)) {
    return base::Fail(Refused(wrong_credential));
  }
  // Passes the old count along with the new one so the store can notice a change since the read.
  // If two assertions both started from count 7, the one that finds another count there is
  // refused.
  KV_ASSIGN_OR_RETURN(const bool recorded, db::RecordPasskeyUse(*db::Mgr, passkey.id, passkey.sign_count,
                                                                verified->sign_count, now));
  if (!recorded) return base::Fail(Refused(messages::kPasskeyUsedMeanwhile));
  // This is the row as it was read, so its sign_count is still the one from before this sign-in.
  return passkey;
}

}  // namespace keyvane::mfa
