#include "jwt/jwt.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include "base/json_arena.h"
#include <chrono>
#include <limits>

#include "base/crypto.h"
#include "jwt/key_impl.h"

namespace jwt {
namespace {

constexpr std::string_view kUnspecified = "signing method (alg) is unspecified.";
constexpr std::string_view kUnavailable = "signing method (alg) is unavailable.";
constexpr std::string_view kInvalidKeyType = "key is of invalid type";
constexpr std::string_view kNoneNotAllowed = "'none' signature type is not allowed";
constexpr std::string_view kBadSignature = "signature is invalid";

// What a method name stands for, given that the key is always a shared secret.
enum class MethodKind { kHmac, kPublicKey, kNone, kUnknown };

struct Method {
  MethodKind kind;
  const EVP_MD* digest;  // set for kHmac
};

Method LookUp(std::string_view alg) {
  if (alg == "HS256") return {MethodKind::kHmac, EVP_sha256()};
  if (alg == "HS384") return {MethodKind::kHmac, EVP_sha384()};
  if (alg == "HS512") return {MethodKind::kHmac, EVP_sha512()};
  if (alg == "none") return {MethodKind::kNone, nullptr};
  static constexpr std::array<std::string_view, 10> kPublicKeyMethods{
      "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA"};
  for (std::string_view name : kPublicKeyMethods) {
    if (alg == name) return {MethodKind::kPublicKey, nullptr};
  }
  return {MethodKind::kUnknown, nullptr};
}

// An HMAC context keyed once and reused: keying (OpenSSL's fetch of the
// algorithm and the key's inner and outer pads) costs more than the MAC of a
// token, and every request verifies one under the same secret. Each thread
// keeps one context per digest; a different key re-keys it.
class KeyedHmac {
 public:
  KeyedHmac() = default;
  KeyedHmac(const KeyedHmac&) = delete;
  KeyedHmac& operator=(const KeyedHmac&) = delete;
  ~KeyedHmac() {
    EVP_MAC_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  // The MAC of `data` under `key` into `out`; false when OpenSSL fails.
  bool Compute(const EVP_MD* digest, std::string_view key, std::string_view data, unsigned char* out,
               std::size_t& out_len) {
    if (ctx_ == nullptr || digest != digest_ || key != key_) {
      if (!Key(digest, key)) return false;
    } else if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {  // same key: only the state is reset
      return false;
    }
    return EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
           EVP_MAC_final(ctx_, out, &out_len, EVP_MAX_MD_SIZE) == 1;
  }

 private:
  bool Key(const EVP_MD* digest, std::string_view key) {
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    static const unsigned char kEmpty = 0;  // OpenSSL takes a null key as "keep the old one"
    EVP_MAC_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
    digest_ = nullptr;
    ctx_ = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    if (ctx_ == nullptr) return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(digest)), 0),
        OSSL_PARAM_construct_end()};
    const auto* bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(ctx_, bytes, key.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
      return false;
    }
    key_.assign(key);
    digest_ = digest;
    return true;
  }

  EVP_MAC_CTX* ctx_ = nullptr;
  const EVP_MD* digest_ = nullptr;
  std::string key_;
};

// HMAC of `data` under `key` into `out` (EVP_MAX_MD_SIZE bytes); false when OpenSSL fails.
bool HmacInto(const EVP_MD* digest, std::string_view key, std::string_view data, unsigned char* out,
              std::size_t& out_len) {
  thread_local KeyedHmac contexts[3];  // HS256, HS384, HS512
  const int size = EVP_MD_get_size(digest);
  KeyedHmac& context = contexts[size <= 32 ? 0 : size <= 48 ? 1 : 2];
  out_len = 0;
  return context.Compute(digest, key, data, out, out_len) && out_len > 0;
}

// HMAC of `data` under `key`; empty when OpenSSL fails.
std::string Hmac(const EVP_MD* digest, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t out_len = 0;
  if (!HmacInto(digest, key, data, out, out_len)) return {};
  return std::string(reinterpret_cast<const char*>(out), out_len);
}

// A duration of whole seconds written as 1h0m5s, 1m0s or 5s.
std::string FormatSeconds(std::uint64_t seconds) {
  const std::uint64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

base::Status ReadTimeClaim(const boost::json::object& payload, std::string_view key, std::int64_t& out) {
  auto it = payload.find(key);
  if (it == payload.end() || it->value().is_null()) return {};
  const boost::json::value& v = it->value();
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64() &&
      v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return {};
  }
  return base::Fail("claim \"" + std::string(key) + "\" is not an integer");
}

// Decodes one segment as base64url-encoded JSON object text; the error names
// the segment and what is wrong with it.
std::expected<boost::json::object, Error> DecodeObject(std::string_view segment, std::string_view name,
                                                       const boost::json::storage_ptr& storage) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error(kMalformed, "token is malformed: " + std::string(name) + std::string(why)));
  };
  std::optional<std::string> text = Base64UrlDecode(segment);
  if (!text) return fail(" is not valid base64url");
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(*text, ec, storage);
  if (ec || !value.is_object()) return fail(" is not a JSON object");
  return std::move(value.as_object());
}

}  // namespace

void RegisteredClaims::AddTo(boost::json::object& payload) const {
  if (!aud.empty()) payload["aud"] = aud;
  if (exp != 0) payload["exp"] = exp;
  if (!jti.empty()) payload["jti"] = jti;
  if (iat != 0) payload["iat"] = iat;
  if (!iss.empty()) payload["iss"] = iss;
  if (nbf != 0) payload["nbf"] = nbf;
  if (!sub.empty()) payload["sub"] = sub;
}

base::Status RegisteredClaims::ReadFrom(const boost::json::object& payload) {
  base::Status s;
  if (s = ReadStringClaim(payload, "aud", aud); !s) return s;
  if (s = ReadTimeClaim(payload, "exp", exp); !s) return s;
  if (s = ReadStringClaim(payload, "jti", jti); !s) return s;
  if (s = ReadTimeClaim(payload, "iat", iat); !s) return s;
  if (s = ReadStringClaim(payload, "iss", iss); !s) return s;
  if (s = ReadTimeClaim(payload, "nbf", nbf); !s) return s;
  return ReadStringClaim(payload, "sub", sub);
}

base::Status ReadStringClaim(const boost::json::object& payload, std::string_view key, std::string& out) {
  auto it = payload.find(key);
  if (it == payload.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return base::Fail("claim \"" + std::string(key) + "\" is not a string");
  out = it->value().get_string();
  return {};
}

base::Result<std::string> Sign(std::string_view alg, const boost::json::object& payload,
                               std::string_view key) {
  if (alg.empty()) return base::Fail(std::string(kUnspecified));
  const Method method = LookUp(alg);
  switch (method.kind) {
    case MethodKind::kUnknown: return base::Fail(std::string(kUnavailable));
    case MethodKind::kPublicKey: return base::Fail(std::string(kInvalidKeyType));
    case MethodKind::kNone: return base::Fail(std::string(kNoneNotAllowed));
    case MethodKind::kHmac: break;
  }
  boost::json::object header;
  header["alg"] = alg;
  header["typ"] = "JWT";
  std::string token = Base64UrlEncode(boost::json::serialize(header));
  token += '.';
  token += Base64UrlEncode(boost::json::serialize(payload));
  const std::string signature = Hmac(method.digest, key, token);
  if (signature.empty()) return base::Fail("signing failed: HMAC computation error");
  token += '.';
  token += Base64UrlEncode(signature);
  return token;
}

base::Result<std::string> Sign(const Key& key, const boost::json::object& payload, std::string_view typ) {
  const Key::Impl& impl = key.impl();
  boost::json::object header;
  header["alg"] = impl.alg;
  header["typ"] = typ;
  if (!impl.kid.empty()) header["kid"] = impl.kid;
  std::string token = Base64UrlEncode(boost::json::serialize(header));
  token += '.';
  token += Base64UrlEncode(boost::json::serialize(payload));
  const std::string signature =
      key.IsSecret() ? Hmac(impl.digest, impl.secret, token) : internal::SignAsymmetric(impl, token);
  if (signature.empty()) return base::Fail("signing failed: " + impl.alg + " computation error");
  token += '.';
  token += Base64UrlEncode(signature);
  return token;
}

std::expected<Parsed, Error> Parse(std::string_view token) {
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(Error(kMalformed, "token contains an invalid number of segments"));
  }
  // Header and payload are read and dropped together: both are built in one
  // arena, which they hold. Moved, never assigned (an object assigned to
  // keeps its own storage and would copy).
  const boost::json::storage_ptr arena = boost::json::make_shared_resource<base::JsonArena<1024>>();
  std::expected<boost::json::object, Error> header = DecodeObject(token.substr(0, first), "header", arena);
  if (!header) return std::unexpected(std::move(header.error()));
  std::expected<boost::json::object, Error> payload =
      DecodeObject(token.substr(first + 1, second - first - 1), "payload", arena);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return Parsed{std::move(*header), std::move(*payload), token.substr(0, second), token.substr(second + 1)};
}

std::optional<Error> CheckTimes(const RegisteredClaims& claims, std::int64_t now) {
  unsigned failures = 0;
  std::string message;
  if (claims.exp != 0 && now > claims.exp) {
    failures |= kExpired;
    // Unsigned: the difference of two signed 64-bit times always fits.
    message = "token is expired by " +
              FormatSeconds(static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(claims.exp));
  }
  if (claims.iat != 0 && now < claims.iat) {
    failures |= kUsedBeforeIssued;
    message = "Token used before issued";
  }
  if (claims.nbf != 0 && now < claims.nbf) {
    failures |= kNotValidYet;
    message = "token is not valid yet";
  }
  if (failures == 0) return std::nullopt;
  return Error(failures, std::move(message));
}

namespace {

// The method the token's header names, or the error of a header that names
// none or an unknown one.
std::expected<Method, Error> MethodOf(const Parsed& token) {
  auto alg = token.header.find("alg");
  if (alg == token.header.end() || !alg->value().is_string()) {
    return std::unexpected(Error(kUnverifiable, std::string(kUnspecified)));
  }
  const Method method = LookUp(alg->value().get_string());
  if (method.kind == MethodKind::kUnknown)
    return std::unexpected(Error(kUnverifiable, std::string(kUnavailable)));
  return method;
}

// The outcome of a check: the failures of the times and `failures`, and the
// signature's when `signature_error` names one (its text is the message then).
std::optional<Error> Outcome(const RegisteredClaims& claims, std::int64_t now, unsigned failures,
                             std::string_view signature_error) {
  std::optional<Error> times = CheckTimes(claims, now);
  if (times) failures |= times->failures();
  std::string message = times ? times->message() : std::string();
  if (!signature_error.empty()) {
    failures |= kSignatureInvalid;
    message = signature_error;
  }
  if (failures == 0) return std::nullopt;
  return Error(failures, std::move(message));
}

}  // namespace

std::optional<Error> Validate(const Parsed& token, const RegisteredClaims& claims, std::string_view key,
                              std::int64_t now) {
  std::expected<Method, Error> method = MethodOf(token);
  if (!method) return std::move(method.error());

  std::string_view signature_error;
  if (method->kind == MethodKind::kPublicKey) {
    signature_error = kInvalidKeyType;
  } else if (method->kind == MethodKind::kNone) {
    signature_error = kNoneNotAllowed;
  } else {
    // Compared in its encoded form, so that exactly one spelling of the signature
    // passes (no padding, no stray low bits in the last character).
    // Both on the stack: a check on every authenticated request.
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t mac_len = 0;
    char expected[base::Base64UrlEncodedSize(EVP_MAX_MD_SIZE)];
    const bool computed = HmacInto(method->digest, key, token.signing_input, mac, mac_len);
    const std::size_t expected_len =
        computed ? base::Base64UrlEncodeInto({reinterpret_cast<const char*>(mac), mac_len}, expected) : 0;
    if (!computed || !base::ConstantTimeEqual(token.signature, std::string_view(expected, expected_len))) {
      signature_error = kBadSignature;
    }
  }
  return Outcome(claims, now, 0, signature_error);
}

std::optional<Error> Validate(const Parsed& token, const RegisteredClaims& claims, const KeySet& keys,
                              std::int64_t now) {
  std::expected<Method, Error> method = MethodOf(token);
  if (!method) return std::move(method.error());
  const std::string_view alg_name = token.header.at("alg").get_string();

  // The key named by "kid"; a token without one (made before tokens had key
  // ids) is checked against the signing key.
  const Key* key = keys.empty() ? nullptr : &keys.keys().front();
  bool unknown_kid = false;
  if (auto kid = token.header.find("kid"); kid != token.header.end()) {
    const Key* named = kid->value().is_string() ? keys.Find(kid->value().get_string()) : nullptr;
    // A shared secret is the one key whatever the header says.
    if (named == nullptr && (key == nullptr || !key->IsSecret())) unknown_kid = true;
    if (named != nullptr) key = named;
  }
  if (key != nullptr && key->IsSecret()) return Validate(token, claims, key->impl().secret, now);

  unsigned failures = 0;
  std::string_view signature_error;
  if (method->kind == MethodKind::kNone) {
    signature_error = kNoneNotAllowed;
  } else if (key == nullptr || unknown_kid) {
    failures |= kUnknownKey;
    signature_error = kBadSignature;
  } else if (alg_name != key->alg()) {
    // The method is the key's own: a token naming another (HS256 with the
    // public key as its secret, say) is never tried.
    signature_error = kInvalidKeyType;
  } else {
    // Decoded, then encoded again: exactly one spelling of the signature passes.
    std::optional<std::string> raw = Base64UrlDecode(token.signature);
    if (!raw || Base64UrlEncode(*raw) != token.signature ||
        !internal::VerifyAsymmetric(key->impl(), token.signing_input, *raw)) {
      signature_error = kBadSignature;
    }
  }
  return Outcome(claims, now, failures, signature_error);
}

void CheckIssuerAudience(const RegisteredClaims& claims, std::string_view issuer, std::string_view audience,
                         std::optional<Error>& error) {
  // The claims of a token that is not ours (or not readable) say nothing: its own failure stands.
  if (error && (error->failures() & (kMalformed | kUnverifiable | kSignatureInvalid)) != 0) return;
  unsigned failures = 0;
  std::string_view message;
  if (!claims.iss.empty() && claims.iss != issuer) {
    failures |= kClaimMismatch;
    message = "token has invalid issuer";
  }
  if (!claims.aud.empty() && claims.aud != audience) {
    failures |= kClaimMismatch;
    message = "token has invalid audience";
  }
  if (failures == 0) return;
  error = Error(failures | (error ? error->failures() : 0u), std::string(message));
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace jwt
