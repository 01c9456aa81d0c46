// A stored token signing key (table keyvane_signing_keys). The key of the
// highest generation is the current one; the others verify the tokens they
// signed until `retired`.
#pragma once

#include <cstdint>
#include <string>

namespace keyvane::db {

// Times are whole seconds since the Unix epoch.
struct SigningKey {
  std::string Kid;              // the key's id, unique
  std::int64_t Generation = 0;  // unique: 1 for the first key, one more for each rotation
  std::string Algorithm;        // the JWT_TYPE it signs with
  std::string PrivateKey;       // PEM
  std::int64_t Created = 0;
  std::int64_t Retired = 0;  // 0: not superseded yet; else the time from which it verifies nothing

  friend bool operator==(const SigningKey&, const SigningKey&) = default;
};

}  // namespace keyvane::db
