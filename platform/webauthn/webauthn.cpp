/*
 * Parses and verifies the two WebAuthn ceremonies, registration and assertion. The JSON parsers
 * only pull out members, still in base64url; the Verify functions decode them, then check client
 * data, authenticator data, credential and signature, and return the first refusal they meet.
 * Binary structures go through the cbor helpers and public keys through PublicKey. No state is
 * kept between calls: the caller brings the expected values, and for an assertion also the stored
 * key and counter, and has to save what the result returns for the next one.
 */
#include "webauthn/webauthn.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/utf8.h"
#include "webauthn/cbor.h"
#include "webauthn/refusal.h"

namespace webauthn {
namespace {

constexpr std::size_t kMaxMember = 64 * 1024;  // decoded bytes of one member
constexpr std::size_t kMaxCredentialId = 1023;

// Gives the 32 raw bytes, not hex, since they are compared with rpIdHash and appended to the
// signed message in that form.
std::string Sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

Result<std::string> Decode(std::string_view base64url) {
  // Tests the encoded length, so that oversized input is refused before any decoding. With 65536
  // bytes the limit is 21845 * 4 + 4 = 87384 characters.
  if (base64url.size() > kMaxMember / 3 * 4 + 4) return Refuse(Reason::kMalformedInput);
  auto bytes = base::Base64UrlDecode(base64url);
  if (!bytes) return Refuse(Reason::kMalformedInput);
  return std::move(*bytes);
}

// The checks of the client data shared by both ceremonies (sections 7.1 and 7.2, steps 5-10).
Result<void> CheckClientData(std::string_view json, std::string_view type, const Expectations& expect) {
  // With an error_code, boost::json::parse reports bad syntax through ec and does not throw for
  // it.
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(json, ec);
  if (ec || !value.is_object()) return Refuse(Reason::kMalformedClientData);
  const boost::json::object& object = value.get_object();
  const auto* got_type = object.if_contains("type");
  const auto* challenge = object.if_contains("challenge");
  const auto* origin = object.if_contains("origin");
  const auto* cross_origin = object.if_contains("crossOrigin");
  // Every type is settled here, so the accessors below cannot meet a value of another kind.
  // crossOrigin alone may be absent.
  if (got_type == nullptr || !got_type->is_string() || challenge == nullptr || !challenge->is_string() ||
      origin == nullptr || !origin->is_string() || (cross_origin != nullptr && !cross_origin->is_bool())) {
    return Refuse(Reason::kMalformedClientData);
  }
  // The type keeps the ceremonies apart: client data made for a registration cannot serve as a
  // login, or the other way round.
  if (got_type->get_string() != type) return Refuse(Reason::kWrongType);
  const auto sent = base::Base64UrlDecode(expect.challenge);
  const auto received = base::Base64UrlDecode(challenge->get_string());
  // The decoded bytes are compared, not their text. An empty expected challenge is refused
  // outright, as otherwise a caller that never set one would accept client data with an empty
  // challenge.
  if (!sent || sent->empty() || !received || !base::ConstantTimeEqual(*sent, *received)) {
    return Refuse(Reason::kWrongChallenge);
  }
  const std::string_view got_origin = origin->get_string();
  // Origins must match character for character, with no normalising of case, port or trailing
  // slash. An empty list allows none.
  if (std::find(expect.origins.begin(), expect.origins.end(), got_origin) == expect.origins.end()) {
    return Refuse(Reason::kWrongOrigin);
  }
  // An absent crossOrigin counts as false.
  if (cross_origin != nullptr && cross_origin->get_bool()) return Refuse(Reason::kCrossOrigin);
  return {};
}

// Steps shared after the authenticator data is read: rpIdHash, UP, UV.
Result<void> CheckAuthData(const AuthenticatorData& data, const Expectations& expect) {
  // The authenticator data carries only a hash of the relying party ID, so the expected ID is
  // hashed for the comparison.
  if (!base::ConstantTimeEqual(data.rp_id_hash, Sha256(expect.rp_id))) return Refuse(Reason::kWrongRpIdHash);
  if (!data.Has(AuthenticatorData::kUserPresent)) return Refuse(Reason::kUserNotPresent);
  // User presence is demanded every time, user verification only when the caller asks for it; the
  // Verify functions report that flag in their results either way.
  if (expect.require_user_verification && !data.Has(AuthenticatorData::kUserVerified)) {
    return Refuse(Reason::kUserNotVerified);
  }
  return {};
}

// Absent and wrongly typed members both give nullptr. The pointer borrows from `in`.
const boost::json::object* Object(const boost::json::object& in, std::string_view key) {
  const auto* v = in.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// A string member: absent gives "" when optional; a wrong type is malformed.
bool String(const boost::json::object& in, std::string_view key, bool required, std::string& out) {
  const auto* v = in.if_contains(key);
  // JSON null counts as absent for an optional member but is refused for a required one. `out` is
  // left untouched here, so callers pass a string that is still empty.
  if (v == nullptr || (v->is_null() && !required)) return !required;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// The credential object and its "response", or nullptrs when malformed.
std::pair<const boost::json::object*, const boost::json::object*> Credential(
    const boost::json::value& value) {
  if (!value.is_object()) return {nullptr, nullptr};
  const auto& object = value.get_object();
  std::string type;
  // A missing type is let through; one that is present must be "public-key", unless it is empty.
  if (!String(object, "type", false, type) || (!type.empty() && type != "public-key"))
    return {nullptr, nullptr};
  // The second pointer may be null while the first is not, so callers test both. Both point into
  // `value`, which has to outlive them.
  return {&object, Object(object, "response")};
}

}  // namespace

// The switch has no default, which lets a compiler warn when a new Reason lacks its text; the
// return after it serves values outside the enumeration. The views refer to string literals and so
// never dangle.
std::string_view ReasonText(Reason reason) {
  switch (reason) {
    case Reason::kMalformedInput: return "webauthn: malformed credential";
    case Reason::kMalformedClientData: return "webauthn: malformed client data";
    case Reason::kWrongType: return "webauthn: wrong ceremony type";
    case Reason::kWrongChallenge: return "webauthn: challenge does not match";
    case Reason::kWrongOrigin: return "webauthn: origin not allowed";
    case Reason::kCrossOrigin: return "webauthn: cross-origin ceremony refused";
    case Reason::kMalformedCbor: return "webauthn: malformed CBOR";
    case Reason::kMalformedAuthData: return "webauthn: malformed authenticator data";
    case Reason::kWrongRpIdHash: return "webauthn: relying party ID does not match";
    case Reason::kUserNotPresent: return "webauthn: user not present";
    case Reason::kUserNotVerified: return "webauthn: user verification required";
    case Reason::kNoCredentialData: return "webauthn: no attested credential data";
    case Reason::kUnsupportedAlgorithm: return "webauthn: unsupported algorithm";
    case Reason::kMalformedKey: return "webauthn: malformed public key";
    case Reason::kUnsupportedAttestation: return "webauthn: unsupported attestation";
    case Reason::kBadSignature: return "webauthn: bad signature";
    case Reason::kSignCountWentBack: return "webauthn: signature counter did not increase";
    case Reason::kWrongCredential: return "webauthn: credential does not match";
  }
  return "webauthn: refused";
}

// Reads a fixed head of 37 bytes (32 of hash, 1 of flags, 4 of counter), then the parts the flags
// announce, in order: attested data, extensions. `rest` shrinks as each part is taken and must end
// up empty.
Result<AuthenticatorData> ParseAuthenticatorData(std::string_view bytes) {
  if (bytes.size() < 37) return Refuse(Reason::kMalformedAuthData);
  // Plain char may be signed, and a byte such as 0x80 would then widen to a negative number and
  // spoil the shifts below.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  AuthenticatorData out;
  out.rp_id_hash = std::string(bytes.substr(0, 32));
  out.flags = byte(32);
  // The counter is big-endian: 00 00 01 02 gives 258.
  out.sign_count = (std::uint32_t{byte(33)} << 24) | (std::uint32_t{byte(34)} << 16) |
                   (std::uint32_t{byte(35)} << 8) | byte(36);
  std::string_view rest = bytes.substr(37);
  if (out.Has(AuthenticatorData::kAttestedData)) {
    // 16 bytes of AAGUID and a 2-byte length come before the credential ID.
    if (rest.size() < 18) return Refuse(Reason::kMalformedAuthData);
    AuthenticatorData::Attested attested;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(rest.data()), 16, attested.aaguid.begin());
    const std::size_t id_size =
        (std::size_t{static_cast<std::uint8_t>(rest[16])} << 8) | static_cast<std::uint8_t>(rest[17]);
    rest.remove_prefix(18);
    // The length is big-endian, so 00 40 announces 64 bytes. It must be covered by what is left
    // before substr and remove_prefix use it.
    if (id_size == 0 || id_size > kMaxCredentialId || rest.size() < id_size) {
      return Refuse(Reason::kMalformedAuthData);
    }
    attested.credential_id = std::string(rest.substr(0, id_size));
    rest.remove_prefix(id_size);
    // The key has no length field of its own, and extensions may follow it, so the CBOR walk has
    // to find where it ends.
    const auto key_size = cbor::ItemSize(rest);
    if (!key_size) return Refuse(Reason::kMalformedCbor);
    const cbor::Item key = cbor::Load(rest.substr(0, *key_size));
    if (!key || !cbor_isa_map(key.get())) return Refuse(Reason::kMalformedCbor);
    // The key stays encoded here; whether its algorithm is supported is decided later by
    // PublicKey::FromCose.
    attested.public_key = std::string(rest.substr(0, *key_size));
    rest.remove_prefix(*key_size);
    out.attested = std::move(attested);
  }
  if (out.Has(AuthenticatorData::kExtensions)) {
    // Extensions come last, so Load's demand for one item filling the input fits the whole
    // remainder.
    const cbor::Item extensions = cbor::Load(rest);
    if (!extensions) {
      // Bytes after one whole item are left over; anything else is bad CBOR.
      const auto size = cbor::ItemSize(rest);
      return Refuse(size ? Reason::kMalformedAuthData : Reason::kMalformedCbor);
    }
    if (!cbor_isa_map(extensions.get())) return Refuse(Reason::kMalformedCbor);
    out.extensions = std::string(rest);
    rest = {};
  }
  // Catches bytes that no flag announced, such as a 38th byte when neither the attested data nor
  // the extension flag is set.
  if (!rest.empty()) return Refuse(Reason::kMalformedAuthData);
  return out;
}

// Splits the attestation object into its format, authenticator data and the statement members that
// VerifyRegistration needs. It judges shape only; whether the format is acceptable is decided
// there.
Result<AttestationObject> ParseAttestationObject(std::string_view bytes) {
  const cbor::Item map = cbor::Load(bytes);
  if (!map || !cbor_isa_map(map.get()) || cbor_map_size(map.get()) > 8) return Refuse(Reason::kMalformedCbor);
  bool duplicate = false;
  const auto fmt = cbor::Text(cbor::Get(map.get(), "fmt", &duplicate));
  const cbor_item_t* statement = cbor::Get(map.get(), "attStmt", &duplicate);
  const auto auth_data = cbor::Bytes(cbor::Get(map.get(), "authData", &duplicate));
  // The flag is read after all three lookups, so a repeat of any of these keys is caught. The
  // format name needs its own UTF-8 test because cbor::Text makes none.
  if (duplicate || !fmt || !base::IsUtf8(*fmt) || statement == nullptr || !cbor_isa_map(statement) ||
      cbor_map_size(statement) > 8 || !auth_data) {
    return Refuse(Reason::kMalformedCbor);
  }
  AttestationObject out;
  out.fmt = *fmt;
  // Kept byte for byte, since the signature covers these exact bytes and not the parsed fields.
  out.auth_data = *auth_data;
  out.empty_statement = cbor_map_size(statement) == 0;
  // The duplicate flag is still false at this point, so it can be used again for the statement's
  // keys.
  const cbor_item_t* alg = cbor::Get(statement, "alg", &duplicate);
  const cbor_item_t* sig = cbor::Get(statement, "sig", &duplicate);
  out.has_x5c = cbor::Get(statement, "x5c", &duplicate) != nullptr;
  if (duplicate) return Refuse(Reason::kMalformedCbor);
  // Absent alg and sig are accepted here, as the "none" format has neither; present ones of the
  // wrong type are malformed. For "packed" an absent alg then fails the comparison with the key's
  // algorithm.
  if (alg != nullptr) {
    out.alg = cbor::Int(alg);
    if (!out.alg) return Refuse(Reason::kMalformedCbor);
  }
  if (sig != nullptr) {
    auto s = cbor::Bytes(sig);
    if (!s) return Refuse(Reason::kMalformedCbor);
    out.sig = std::move(*s);
  }
  return out;
}

// Extracts the strings without decoding them. The id may be missing, in which case
// VerifyRegistration relies on the ID inside the attested data.
Result<RegistrationCredential> ParseRegistrationJson(std::string_view json) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(json, ec);
  if (ec) return Refuse(Reason::kMalformedInput);
  const auto [object, response] = Credential(value);
  RegistrationCredential out;
  if (object == nullptr || response == nullptr || !String(*object, "id", false, out.id) ||
      !String(*response, "clientDataJSON", true, out.client_data_json) ||
      !String(*response, "attestationObject", true, out.attestation_object)) {
    return Refuse(Reason::kMalformedInput);
  }
  // Transports may be left out, but if present must be an array of strings, so null is refused.
  // The names themselves are not compared with a known list.
  if (const auto* transports = response->if_contains("transports"); transports != nullptr) {
    if (!transports->is_array()) return Refuse(Reason::kMalformedInput);
    for (const auto& t : transports->get_array()) {
      if (!t.is_string()) return Refuse(Reason::kMalformedInput);
      out.transports.emplace_back(t.get_string());
    }
  }
  return out;
}

// Here the id is required, because VerifyAssertion must match it to a stored credential.
// userHandle may be missing or null and then stays empty.
Result<AssertionCredential> ParseAssertionJson(std::string_view json) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(json, ec);
  if (ec) return Refuse(Reason::kMalformedInput);
  const auto [object, response] = Credential(value);
  AssertionCredential out;
  if (object == nullptr || response == nullptr || !String(*object, "id", true, out.id) ||
      !String(*response, "clientDataJSON", true, out.client_data_json) ||
      !String(*response, "authenticatorData", true, out.authenticator_data) ||
      !String(*response, "signature", true, out.signature) ||
      !String(*response, "userHandle", false, out.user_handle)) {
    return Refuse(Reason::kMalformedInput);
  }
  return out;
}

// Takes the client data still in base64url and returns the challenge as written in the JSON, also
// in base64url. Nothing else is checked, so the result proves nothing until a Verify function has
// accepted the same credential.
std::optional<std::string> ClientDataChallenge(std::string_view client_data_json) {
  const auto client_data = Decode(client_data_json);
  if (!client_data) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(*client_data, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto* challenge = value.get_object().if_contains("challenge");
  if (challenge == nullptr || !challenge->is_string()) return std::nullopt;
  return std::string(challenge->get_string());
}

// Decodes every member first, then goes from the client data inward to the attested key. The
// credential key must be parsed before the attestation statement can be judged, as "packed" is
// checked with that very key.
Result<Registration> VerifyRegistration(const RegistrationCredential& credential,
                                        const Expectations& expect) {
  const auto client_data = Decode(credential.client_data_json);
  if (!client_data) return std::unexpected(client_data.error());
  const auto attestation_bytes = Decode(credential.attestation_object);
  if (!attestation_bytes) return std::unexpected(attestation_bytes.error());
  const auto id = Decode(credential.id);
  if (!id) return std::unexpected(id.error());

  if (auto checked = CheckClientData(*client_data, "webauthn.create", expect); !checked) {
    return std::unexpected(checked.error());
  }
  const auto attestation = ParseAttestationObject(*attestation_bytes);
  if (!attestation) return std::unexpected(attestation.error());
  const auto data = ParseAuthenticatorData(attestation->auth_data);
  if (!data) return std::unexpected(data.error());
  if (auto checked = CheckAuthData(*data, expect); !checked) return std::unexpected(checked.error());
  // attested is filled only when the authenticator set the attested data flag, and without it
  // there is no key to register.
  if (!data->attested) return Refuse(Reason::kNoCredentialData);
  // The outer id is optional, but when given it must name the same credential as the authenticator
  // data.
  if (!id->empty() && *id != data->attested->credential_id) return Refuse(Reason::kWrongCredential);

  auto key = PublicKey::FromCose(data->attested->public_key);
  if (!key) return std::unexpected(key.error());
  // FromCose accepts every algorithm this library can verify; the caller may have offered fewer.
  if (std::find(expect.algorithms.begin(), expect.algorithms.end(), key->algorithm()) ==
      expect.algorithms.end()) {
    return Refuse(Reason::kUnsupportedAlgorithm);
  }

  // "none" makes no claim about the authenticator, so a statement with content contradicts it.
  if (attestation->fmt == "none") {
    if (!attestation->empty_statement) return Refuse(Reason::kUnsupportedAttestation);
  } else if (attestation->fmt == "packed") {
    // Only self attestation is supported: x5c would mean a certificate signed instead. Without it
    // the statement's alg has to equal the credential key's algorithm, and a missing alg never
    // does.
    if (attestation->has_x5c) return Refuse(Reason::kUnsupportedAttestation);
    if (attestation->alg != static_cast<std::int64_t>(key->algorithm())) {
      return Refuse(Reason::kUnsupportedAttestation);
    }
    // The signed message is the raw authenticator data followed by the SHA-256 of the client data
    // JSON. The hash needs the decoded bytes as received, since writing the JSON out again could
    // change them.
    if (!key->Verify(attestation->auth_data + Sha256(*client_data), attestation->sig)) {
      return Refuse(Reason::kBadSignature);
    }
  } else {
    return Refuse(Reason::kUnsupportedAttestation);
  }

  // The caller has to store the ID, key and counter, as VerifyAssertion asks for all three.
  Registration out;
  out.credential_id = data->attested->credential_id;
  out.public_key = std::move(*key);
  out.sign_count = data->sign_count;
  out.aaguid = data->attested->aaguid;
  out.user_verified = data->Has(AuthenticatorData::kUserVerified);
  out.backup_eligible = data->Has(AuthenticatorData::kBackupEligible);
  out.backed_up = data->Has(AuthenticatorData::kBackedUp);
  out.fmt = attestation->fmt;
  // Comes from the outer JSON, which no signature covers, so it is a hint and not a verified fact.
  out.transports = credential.transports;
  return out;
}

// credential_id, key and stored_count come from the caller's record of the credential. The ID is
// in raw bytes, as it is compared with the decoded id.
Result<Assertion> VerifyAssertion(const AssertionCredential& credential, std::string_view credential_id,
                                  const PublicKey& key, std::uint32_t stored_count,
                                  const Expectations& expect) {
  const auto client_data = Decode(credential.client_data_json);
  if (!client_data) return std::unexpected(client_data.error());
  const auto auth_data = Decode(credential.authenticator_data);
  if (!auth_data) return std::unexpected(auth_data.error());
  const auto signature = Decode(credential.signature);
  if (!signature) return std::unexpected(signature.error());
  const auto id = Decode(credential.id);
  if (!id) return std::unexpected(id.error());
  const auto user_handle = Decode(credential.user_handle);
  if (!user_handle) return std::unexpected(user_handle.error());

  if (auto checked = CheckClientData(*client_data, "webauthn.get", expect); !checked) {
    return std::unexpected(checked.error());
  }
  const auto data = ParseAuthenticatorData(*auth_data);
  if (!data) return std::unexpected(data.error());
  if (auto checked = CheckAuthData(*data, expect); !checked) return std::unexpected(checked.error());
  // The key belongs to one credential, so a response naming another is refused before the
  // signature is tried.
  if (*id != credential_id) return Refuse(Reason::kWrongCredential);
  // The same message layout as in registration. The counter is judged only after this, once the
  // signature vouches for it.
  if (!key.Verify(*auth_data + Sha256(*client_data), *signature)) return Refuse(Reason::kBadSignature);
  // Two zeros pass, as an authenticator without a counter reports 0 each time. Otherwise the count
  // must grow: with 5 stored, 6 passes, while 5 and 0 are refused.
  if ((stored_count != 0 || data->sign_count != 0) && data->sign_count <= stored_count) {
    return Refuse(Reason::kSignCountWentBack);
  }
  Assertion out;
  // The caller saves this as the next stored_count; without that the comparison above would keep
  // measuring against an old value.
  out.sign_count = data->sign_count;
  out.user_verified = data->Has(AuthenticatorData::kUserVerified);
  out.backed_up = data->Has(AuthenticatorData::kBackedUp);
  // Passed on without being compared with anything; matching it to an account is left to the
  // caller.
  out.user_handle = *user_handle;
  return out;
}

}  // namespace webauthn
