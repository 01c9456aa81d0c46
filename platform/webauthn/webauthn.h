// The relying party's side of WebAuthn (Level 2) ceremonies: checks a new
// credential (registration) and a signed assertion (sign-in) as the browser
// hands them over in PublicKeyCredential.toJSON(), and answers what to store.
//
// Supported: public keys ES256 (COSE -7, P-256), EdDSA (-8, Ed25519) and
// RS256 (-257, 2048 to 4096 bits); attestation "none" and "packed"
// self-attestation. Certificate attestation (x5c) and token binding are not
// supported; extensions are carried, not interpreted.
//
// The caller makes the challenges (random, single use), keeps them, and
// stores what registration answers; this library keeps no state. Every
// function is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webauthn {

// Why a ceremony was refused: one value per check. Refusal::message is the
// fixed text after each value.
enum class Reason {
  kMalformedInput,          // "webauthn: malformed credential" (JSON, base64url, too large)
  kMalformedClientData,     // "webauthn: malformed client data"
  kWrongType,               // "webauthn: wrong ceremony type"
  kWrongChallenge,          // "webauthn: challenge does not match"
  kWrongOrigin,             // "webauthn: origin not allowed"
  kCrossOrigin,             // "webauthn: cross-origin ceremony refused"
  kMalformedCbor,           // "webauthn: malformed CBOR"
  kMalformedAuthData,       // "webauthn: malformed authenticator data"
  kWrongRpIdHash,           // "webauthn: relying party ID does not match"
  kUserNotPresent,          // "webauthn: user not present"
  kUserNotVerified,         // "webauthn: user verification required"
  kNoCredentialData,        // "webauthn: no attested credential data"
  kUnsupportedAlgorithm,    // "webauthn: unsupported algorithm"
  kMalformedKey,            // "webauthn: malformed public key"
  kUnsupportedAttestation,  // "webauthn: unsupported attestation"
  kBadSignature,            // "webauthn: bad signature"
  kSignCountWentBack,       // "webauthn: signature counter did not increase"
  kWrongCredential,         // "webauthn: credential does not match"
};

struct Refusal {
  Reason reason;
  std::string message;
};

template <class T>
using Result = std::expected<T, Refusal>;

// The fixed text of `reason` (the comments of Reason above).
std::string_view ReasonText(Reason reason);

// COSE algorithm identifiers.
enum class Algorithm : int { kEs256 = -7, kEdDsa = -8, kRs256 = -257 };

// A credential's public key. Copies share one immutable key.
class PublicKey {
 public:
  // Reads a COSE_Key (RFC 9052/9053: EC2 P-256 with alg -7, OKP Ed25519 with
  // -8, RSA with -257). Refusals: kMalformedCbor (not one well-formed CBOR
  // map of at most 16 members, or a label twice), kUnsupportedAlgorithm (another or no alg, or a key type or curve
  // that does not go with it), kMalformedKey (missing or wrong-sized
  // coordinates, a point off the curve, an RSA modulus outside 2048-4096 bits,
  // an RSA exponent that is even, 1 or over 64 bits).
  static Result<PublicKey> FromCose(std::string_view cose);

  Algorithm algorithm() const { return algorithm_; }
  // The COSE bytes it was read from: the form to store, read again by FromCose.
  const std::string& cose() const { return cose_; }
  // The key as DER SubjectPublicKeyInfo (what PEM "PUBLIC KEY" holds).
  std::string SpkiDer() const;
  // Whether `signature` signs `data` under this key with its algorithm (ES256:
  // DER-encoded ECDSA over SHA-256; EdDSA: 64 raw bytes; RS256: PKCS#1 v1.5).
  bool Verify(std::string_view data, std::string_view signature) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  Algorithm algorithm_ = Algorithm::kEs256;
  std::string cose_;
};

// Authenticator data (WebAuthn section 6.1).
struct AuthenticatorData {
  static constexpr std::uint8_t kUserPresent = 0x01, kUserVerified = 0x04, kBackupEligible = 0x08,
                                kBackedUp = 0x10, kAttestedData = 0x40, kExtensions = 0x80;
  std::string rp_id_hash;  // 32 bytes
  std::uint8_t flags = 0;
  std::uint32_t sign_count = 0;
  // Present when the AT flag is set.
  struct Attested {
    std::array<std::uint8_t, 16> aaguid{};
    std::string credential_id;  // raw bytes, 1 to 1023
    std::string public_key;     // the COSE_Key bytes, a well-formed CBOR map (not yet read as a key)
  };
  std::optional<Attested> attested;
  std::string extensions;  // the CBOR map of extension outputs when ED is set, raw

  bool Has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

// Reads authenticator data; every CBOR item in it (here and elsewhere) must
// be of definite length, untagged and at most 16 levels deep. Refusals: kMalformedAuthData for data shorter
// than 37 bytes, attested data cut short, a credential ID of 0 or over 1023
// bytes, or bytes left over after what the flags announce; kMalformedCbor for
// a public key or extensions that are not one well-formed CBOR map.
Result<AuthenticatorData> ParseAuthenticatorData(std::string_view bytes);

// An attestation object (section 6.5): {"fmt", "attStmt", "authData"}.
struct AttestationObject {
  std::string fmt;
  std::string auth_data;            // raw
  std::optional<std::int64_t> alg;  // attStmt "alg" (packed)
  std::string sig;                  // attStmt "sig" (packed)
  bool has_x5c = false;             // attStmt carries a certificate chain
  bool empty_statement = false;     // attStmt is {}
};

// Reads an attestation object. Refusal kMalformedCbor when it is not one
// well-formed CBOR map holding a text "fmt", a map "attStmt" and a byte
// string "authData", with "alg" an integer and "sig" a byte string where
// present; either map has at most 8 members, no key twice. The authenticator
// data is not read here.
Result<AttestationObject> ParseAttestationObject(std::string_view bytes);

// What the browser hands over for a registration: the members of
// PublicKeyCredential.toJSON(), base64url as there.
struct RegistrationCredential {
  std::string id;                       // base64url credential ID; may be empty
  std::string client_data_json;         // response.clientDataJSON
  std::string attestation_object;       // response.attestationObject
  std::vector<std::string> transports;  // response.transports
};

// And for an assertion.
struct AssertionCredential {
  std::string id;                  // base64url credential ID
  std::string client_data_json;    // response.clientDataJSON
  std::string authenticator_data;  // response.authenticatorData
  std::string signature;           // response.signature
  std::string user_handle;         // response.userHandle; empty when absent
};

// Reads the JSON of PublicKeyCredential.toJSON() (Boost.JSON); only the
// members above are read, "type" must be "public-key" when present.
// Refusal kMalformedInput when the JSON does not parse or a member has the
// wrong JSON type or is missing.
Result<RegistrationCredential> ParseRegistrationJson(std::string_view json);
Result<AssertionCredential> ParseAssertionJson(std::string_view json);

// The "challenge" member of a clientDataJSON as toJSON() hands it over
// (base64url), read before any check so that the caller can find the
// ceremony it answers; nothing when it does not decode, is not a JSON object
// or has no text "challenge". Nothing else is read or verified here.
std::optional<std::string> ClientDataChallenge(std::string_view client_data_json);

// What both ceremonies check against.
struct Expectations {
  std::string rp_id;                 // the relying party ID; its SHA-256 must be the rpIdHash
  std::vector<std::string> origins;  // the allowed origins, compared exactly ("https://example.com")
  std::string challenge;             // the challenge sent, base64url (compared as bytes)
  bool require_user_verification = false;
  std::vector<Algorithm> algorithms = {Algorithm::kEs256, Algorithm::kEdDsa, Algorithm::kRs256};
};

struct Registration {
  std::string credential_id;  // raw bytes
  PublicKey public_key;       // store public_key.cose()
  std::uint32_t sign_count = 0;
  std::array<std::uint8_t, 16> aaguid{};
  bool user_verified = false;
  bool backup_eligible = false;
  bool backed_up = false;
  std::string fmt;  // "none" or "packed"
  std::vector<std::string> transports;
};

// Verifies a registration (section 7.1), in this order: the members decode
// and are at most 64 KiB (kMalformedInput); clientDataJSON is a JSON object
// with string type, challenge and origin (kMalformedClientData); type is
// "webauthn.create" (kWrongType); the challenge (kWrongChallenge); the origin
// (kWrongOrigin); crossOrigin is not true (kCrossOrigin); the attestation
// object and its authenticator data parse (kMalformedCbor, kMalformedAuthData);
// rpIdHash (kWrongRpIdHash); UP (kUserNotPresent); UV when required
// (kUserNotVerified); AT with its credential (kNoCredentialData); a
// credential ID given in `credential.id` is the attested one
// (kWrongCredential); the key is one of `algorithms` and reads
// (kUnsupportedAlgorithm, kMalformedKey); the statement is "none" with an
// empty attStmt or "packed" without x5c and with the key's alg
// (kUnsupportedAttestation), whose sig verifies over authData ||
// SHA-256(clientDataJSON) under the credential's key (kBadSignature).
Result<Registration> VerifyRegistration(const RegistrationCredential& credential, const Expectations& expect);

struct Assertion {
  std::uint32_t sign_count = 0;  // store it as the credential's new count
  bool user_verified = false;
  bool backed_up = false;
  std::string user_handle;  // raw bytes; empty when the authenticator sent none
};

// Verifies an assertion (section 7.2) made with the stored credential
// `credential_id` (raw bytes) and `key`, whose stored count is `stored_count`.
// Checks as VerifyRegistration up to UV (with type "webauthn.get"), then: the
// assertion's id is `credential_id` (kWrongCredential); the signature over
// authenticatorData || SHA-256(clientDataJSON) (kBadSignature); and the
// counter: when either the stored or the new count is not zero, the new one
// must be greater (kSignCountWentBack: the caller may treat the credential as
// cloned). The user handle is answered, not checked: the caller compares it
// with the credential's owner.
Result<Assertion> VerifyAssertion(const AssertionCredential& credential, std::string_view credential_id,
                                  const PublicKey& key, std::uint32_t stored_count,
                                  const Expectations& expect);

}  // namespace webauthn
