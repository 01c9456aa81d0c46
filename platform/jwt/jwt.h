// JSON Web Tokens (RFC 7519) in the JWS compact serialisation (RFC 7515),
// signed with a shared secret (HS256, HS384, HS512 over OpenSSL HMAC) or with
// a key pair (RS256/384/512, ES256/384, EdDSA over OpenSSL EVP_PKEY, see Key).
//
//   boost::json::object payload;            // members in the order they are written
//   claims.AddTo(payload);                  // "exp" and the other registered claims
//   payload["email"] = "a@b.co";
//   base::Result<std::string> token = jwt::Sign("HS256", payload, secret);
//
//   jwt::VerifyResult<MyClaims> v = jwt::Verify<MyClaims>(*token, secret, now);
//   if (v.error && !v.error->OnlyExpired()) ...  // v.claims is filled either way
//
// Verification takes the algorithm from the token's own header and checks, in
// this order: the three segments and their decoding, the "alg" name, the
// registered time claims ("exp", "iat", "nbf", whole seconds, no leeway), and the
// signature (constant-time comparison). Every check after the decoding runs even
// when an earlier one failed: the error lists each failure, and its message is
// the last one found. Only HS256, HS384 and HS512 can pass; a method that needs
// a public key (RS*, ES*, PS*, EdDSA) fails with "key is of invalid type" and
// "none" with "'none' signature type is not allowed".
//
// With a KeySet instead of a secret, the key decides: the token's "kid" picks
// the key (none: the set's first), and the token's "alg" must be the method of
// that key, never one the token chooses (an HS256 token never verifies against
// a public key). A set of secrets keeps the rules above.
//
// Stateless: every function is safe for concurrent use. VerifiedTokens, for a
// path that sees the same tokens over and over, remembers the tokens whose
// signature held; it is one per thread.
#pragma once

#include <boost/json/object.hpp>

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/codec.h"
#include "base/error.h"
#include "base/lru_cache.h"

namespace jwt {

// Why a token was refused; one error may carry several.
enum Failure : unsigned {
  kMalformed = 1u << 0,         // not three segments, or a header or payload that does not decode
  kUnverifiable = 1u << 1,      // "alg" missing, or naming no method at all
  kSignatureInvalid = 1u << 2,  // wrong signature, or a method that cannot take a shared secret
  kExpired = 1u << 3,           // "exp" before now
  kUsedBeforeIssued = 1u << 4,  // "iat" after now
  kNotValidYet = 1u << 5,       // "nbf" after now
  kClaimMismatch = 1u << 6,     // "iss" or "aud" not the expected one
  kUnknownKey = 1u << 7,        // with kSignatureInvalid: "kid" names no key of the set
};

// A refused token: the set of failures found and the message of the last one.
class Error {
 public:
  Error(unsigned failures, std::string message) : failures_(failures), message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  unsigned failures() const { return failures_; }
  bool Has(Failure failure) const { return (failures_ & failure) != 0; }
  // True when the token failed because it has expired and for no other reason.
  bool OnlyExpired() const { return failures_ == kExpired; }

 private:
  unsigned failures_;
  std::string message_;
};

// The registered claims of RFC 7519. Empty strings and zero times count as
// absent: they are not written and set no limit when verifying.
struct RegisteredClaims {
  std::string aud;
  std::int64_t exp = 0;  // expiry, Unix seconds
  std::string jti;
  std::int64_t iat = 0;  // issued at, Unix seconds
  std::string iss;
  std::int64_t nbf = 0;  // not before, Unix seconds
  std::string sub;

  // Appends the claims that are set to `payload`, in the order aud, exp, jti, iat, iss, nbf, sub.
  void AddTo(boost::json::object& payload) const;
  // Reads the claims from a decoded payload. Absent or null members stay empty.
  // Fails (message naming the member) when a member has the wrong JSON type:
  // times must be integers, the others strings.
  base::Status ReadFrom(const boost::json::object& payload);
};

// Reads the string member `key` of `payload` into `out` (absent or null leaves
// `out` unchanged); fails when the member holds another JSON type.
base::Status ReadStringClaim(const boost::json::object& payload, std::string_view key, std::string& out);

// JWS segments are base64url without padding (base/codec.h); reading one
// accepts trailing "=" padding.
using base::Base64UrlDecode;
using base::Base64UrlEncode;

// Signs `payload` under `key` with the method named `alg`: the header is
// {"alg":alg,"typ":"JWT"}. Errors: "signing method (alg) is unspecified." for
// an empty name, "signing method (alg) is unavailable." for an unknown one,
// "key is of invalid type" for a public-key method and "'none' signature type is
// not allowed" for "none".
base::Result<std::string> Sign(std::string_view alg, const boost::json::object& payload,
                               std::string_view key);

// A signing key whose method is fixed with it: an HMAC secret (HS256, HS384,
// HS512) or a private key (RS256/384/512: RSA of 2048 bits or more; ES256:
// P-256; ES384: P-384; EdDSA: Ed25519). Parsed once; copies share the parsed
// key. Immutable and safe for concurrent use.
class Key {
 public:
  // An HMAC key; `kid` goes into the header of the tokens it signs.
  static base::Result<Key> Secret(std::string_view alg, std::string_view secret, std::string kid);
  // A private key in PEM (PKCS#8 or the traditional forms) for method `alg`;
  // fails when the PEM does not parse or the key does not fit the method.
  // Its kid is the RFC 7638 thumbprint of the public key.
  static base::Result<Key> FromPem(std::string_view alg, std::string_view pem);
  // A fresh private key for `alg` (RSA: 2048 bits).
  static base::Result<Key> Generate(std::string_view alg);
  // Whether `alg` names a method Key can hold.
  static bool Supports(std::string_view alg);
  static bool IsAsymmetric(std::string_view alg);

  const std::string& alg() const;
  const std::string& kid() const;
  bool IsSecret() const;
  // The private key as unencrypted PKCS#8 PEM (empty for a secret).
  std::string PrivatePem() const;
  // The public key as a JWK (RFC 7517) with "kid", "alg" and "use":"sig";
  // empty for a secret, which is never published.
  boost::json::object PublicJwk() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Key(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The keys that verify, the first being the one that signs. Each set built
// gets a serial of its own, so that a cache of verified tokens knows when the
// keys changed.
class KeySet {
 public:
  KeySet() : serial_(NextSerial()) {}
  explicit KeySet(std::vector<Key> keys) : keys_(std::move(keys)), serial_(NextSerial()) {}

  std::span<const Key> keys() const { return keys_; }
  bool empty() const { return keys_.empty(); }
  // The key whose kid is `kid`; nullptr when none.
  const Key* Find(std::string_view kid) const;
  std::uint64_t serial() const { return serial_; }
  // {"keys":[...]}: the public keys of the set, in order (secrets left out).
  boost::json::object Jwks() const;

 private:
  static std::uint64_t NextSerial();
  std::vector<Key> keys_;
  std::uint64_t serial_;
};

// Signs `payload` under `key`: the header is {"alg":...,"typ":typ,"kid":...}
// (kid left out when empty). Fails only when OpenSSL does.
base::Result<std::string> Sign(const Key& key, const boost::json::object& payload,
                               std::string_view typ = "JWT");

// A token split and decoded, not yet checked.
struct Parsed {
  boost::json::object header;
  boost::json::object payload;
  std::string_view signing_input;  // "<header>.<payload>" as received (points into the token text)
  std::string_view signature;      // the third segment, still encoded
};

// Splits the token and decodes header and payload. Fails with kMalformed:
// "token contains an invalid number of segments" unless there are exactly
// three segments, otherwise a message naming the segment that is not base64url
// or not a JSON object.
std::expected<Parsed, Error> Parse(std::string_view token);

// Checks a parsed token: the method named by its "alg", the registered claims
// against `now` (Unix seconds) and the signature under `key`. nullopt when all
// pass. Messages: "signing method (alg) is unspecified." and "signing method
// (alg) is unavailable." (both end the checks), "token is expired by 1h0m5s",
// "Token used before issued", "token is not valid yet", "signature is invalid",
// "key is of invalid type", "'none' signature type is not allowed".
std::optional<Error> Validate(const Parsed& token, const RegisteredClaims& claims, std::string_view key,
                              std::int64_t now);

// Validate against a set of keys (see the top of this file for how the key is
// chosen). Besides the messages above: "key is of invalid type" when the
// token's "alg" is not the method of the chosen key, "signature is invalid"
// when its "kid" names no key of the set.
std::optional<Error> Validate(const Parsed& token, const RegisteredClaims& claims, const KeySet& keys,
                              std::int64_t now);

// Adds kClaimMismatch to `error` when "iss" is present and not `issuer`
// ("token has invalid issuer") or "aud" is present and not `audience` ("token
// has invalid audience"). Absent claims pass: tokens made before they were
// written stay valid. An `error` that is already malformed, unverifiable or
// of a bad signature is left as it is.
void CheckIssuerAudience(const RegisteredClaims& claims, std::string_view issuer, std::string_view audience,
                         std::optional<Error>& error);

// The registered time claims against `now`, as Validate checks them: nullopt
// when they hold, otherwise kExpired, kUsedBeforeIssued and kNotValidYet as
// they apply, with the message of the last one.
std::optional<Error> CheckTimes(const RegisteredClaims& claims, std::int64_t now);

// The current time in whole Unix seconds.
std::int64_t UnixNow();

// A claims type: the registered claims plus members of its own, read from the
// payload by `ReadFrom` (which reads the registered claims too).
template <class C>
concept ClaimsType = std::derived_from<C, RegisteredClaims> && std::default_initializable<C> &&
    requires(C claims, const boost::json::object& payload) {
  { claims.ReadFrom(payload) } -> std::same_as<base::Status>;
};

// The outcome of a verification: the claims as decoded (empty when the token
// could not be decoded) and, when the token was refused, why.
template <ClaimsType C>
struct VerifyResult {
  C claims;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Parses, decodes the payload into `C` and validates the token. A payload that
// does not fit `C` is malformed. `Keys` is a secret (std::string_view) or a KeySet.
template <ClaimsType C, class Keys>
VerifyResult<C> VerifyWith(std::string_view token, const Keys& key, std::int64_t now) {
  VerifyResult<C> result;
  std::expected<Parsed, Error> parsed = Parse(token);
  if (!parsed) {
    result.error = std::move(parsed.error());
    return result;
  }
  C claims;
  if (base::Status read = claims.ReadFrom(parsed->payload); !read) {
    result.error = Error(kMalformed, "token is malformed: " + read.error().message());
    return result;
  }
  result.claims = std::move(claims);
  result.error = Validate(*parsed, result.claims, key, now);
  return result;
}

template <ClaimsType C>
VerifyResult<C> Verify(std::string_view token, std::string_view key, std::int64_t now) {
  return VerifyWith<C>(token, key, now);
}
template <ClaimsType C>
VerifyResult<C> Verify(std::string_view token, const KeySet& keys, std::int64_t now) {
  return VerifyWith<C>(token, keys, now);
}

// Verify with a memory: the claims of the tokens whose signature held under
// the key, so that a token seen again is neither decoded nor signed again,
// only its times checked against `now` (the answer is the one Verify gives).
// Holds at most `capacity` tokens, the least recently used dropped first, and
// forgets them all when the key changes. Not for concurrent use: one per
// thread, where every request of a signed-in client carries the same token.
template <ClaimsType C>
class VerifiedTokens {
 public:
  explicit VerifiedTokens(std::size_t capacity) : known_(capacity) {}

  // `finish`, when given, is applied to the result of a token checked in
  // full, before it is remembered: further checks of the claims (a claims
  // failure other than of the times keeps the token from being remembered).
  template <class Finish = void (*)(VerifyResult<C>&)>
  VerifyResult<C> Verify(
      std::string_view token, std::string_view key, std::int64_t now,
      Finish&& finish = [](VerifyResult<C>&) {}) {
    if (serial_ != 0 || key != key_) {
      known_.Clear();
      key_.assign(key);
      serial_ = 0;
    }
    return Lookup(token, key, now, finish);
  }

  // The same under a set of keys: the memory is dropped whenever the set is
  // another one (a rotation, a retired key).
  template <class Finish = void (*)(VerifyResult<C>&)>
  VerifyResult<C> Verify(
      std::string_view token, const KeySet& keys, std::int64_t now,
      Finish&& finish = [](VerifyResult<C>&) {}) {
    if (serial_ != keys.serial()) {
      known_.Clear();
      key_.clear();
      serial_ = keys.serial();
    }
    return Lookup(token, keys, now, finish);
  }

  // Forgets every token (what `finish` checked against has changed).
  void Clear() { known_.Clear(); }

  std::size_t Size() const { return known_.Size(); }

 private:
  template <class Keys, class Finish>
  VerifyResult<C> Lookup(std::string_view token, const Keys& keys, std::int64_t now, Finish& finish) {
    if (std::optional<C> claims = known_.Get(token)) {
      VerifyResult<C> result{std::move(*claims), std::nullopt};
      result.error = CheckTimes(result.claims, now);
      return result;
    }
    VerifyResult<C> result = jwt::VerifyWith<C>(token, keys, now);
    finish(result);
    constexpr unsigned kTimes = kExpired | kUsedBeforeIssued | kNotValidYet;
    if (result.ok() || (result.error->failures() & ~kTimes) == 0) {
      known_.Put(std::string(token), result.claims, sizeof(C));
    }
    return result;
  }

  std::string key_;
  std::uint64_t serial_ = 0;  // 0: keyed by the secret in key_
  base::LruCache<C> known_;
};

}  // namespace jwt
