// What a jwt::Key holds, shared by jwt.cpp and keys.cpp. Not for use outside
// this folder.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "jwt/jwt.h"

namespace jwt {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

struct Key::Impl {
  std::string alg;
  std::string kid;
  const EVP_MD* digest = nullptr;            // HMAC, RSA and ECDSA; null for EdDSA
  std::string secret;                        // HMAC only
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;  // asymmetric only
  std::size_t ec_coordinate_size = 0;        // ECDSA: bytes of r and of s in a JWS signature

  ~Impl();
};

namespace internal {

// The JWS signature (raw bytes: R||S for ECDSA) of `input`; empty on failure.
std::string SignAsymmetric(const Key::Impl& key, std::string_view input);
// Whether `signature` (raw bytes) is `key`'s signature of `input`.
bool VerifyAsymmetric(const Key::Impl& key, std::string_view input, std::string_view signature);

}  // namespace internal
}  // namespace jwt
