// Stored password hashes in the formats other systems write, read into their
// parts with bounds on every cost, so that users brought over from elsewhere
// sign in with their old passwords:
//
//   bcrypt      $2a$ / $2b$ / $2y$ + cost + 53 characters (our own format)
//   argon2id    $argon2id$v=19$m=65536,t=3,p=4$<salt>$<hash>   (PHC; "v=" may be absent)
//   argon2i     $argon2i$...                                   (the same)
//   PBKDF2      $pbkdf2-sha256$<iterations>$<salt>$<hash>      (PHC as passlib writes it;
//               also "i=<iterations>[,l=<length>]" in place of the bare number),
//               $pbkdf2-sha512$..., and Django's pbkdf2_sha256$<iterations>$<salt>$<hash>
//               (salt as plain text, hash in padded base64; pbkdf2_sha512 alike)
//   scrypt      $scrypt$ln=<log2 N>,r=<r>,p=<p>$<salt>$<hash>  (PHC)
//
// PHC salts and hashes are base64 without padding, in the standard alphabet
// or passlib's (with "." for "+").
//
// The bounds keep a crafted hash from taking the machine: a hash whose costs
// exceed them is refused as unreadable, before anything is computed.
// Pure functions; safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keyvane::passwords {

enum class HashScheme { kBcrypt, kArgon2id, kArgon2i, kPbkdf2Sha256, kPbkdf2Sha512, kScrypt };

// "bcrypt", "argon2id", "argon2i", "pbkdf2-sha256", "pbkdf2-sha512", "scrypt".
std::string_view SchemeName(HashScheme scheme);

// The bounds on the costs a stored hash may ask for.
inline constexpr unsigned kMinBcryptCost = 4;
inline constexpr unsigned kMaxBcryptCost = 15;  // about 3 s at our cost 10's 0.1 s
inline constexpr unsigned kMaxPbkdf2Iterations = 5'000'000;
inline constexpr std::uint32_t kMaxArgon2MemoryKiB = 256 * 1024;
inline constexpr std::uint32_t kMaxArgon2Passes = 16;
inline constexpr std::uint64_t kMaxArgon2Work = 1024 * 1024;  // memory (KiB) times passes
inline constexpr std::uint32_t kMaxArgon2Lanes = 16;
inline constexpr unsigned kMaxScryptLog2N = 20;
inline constexpr std::size_t kMaxScryptMemory = 256u << 20;  // 128 * N * r bytes
inline constexpr std::uint64_t kMaxScryptWork = 1u << 24;    // N * r * p
// Salts and derived hashes: at least 8 and 4 bytes, at most 64 each.
inline constexpr std::size_t kMinSaltBytes = 8;
inline constexpr std::size_t kMaxSaltBytes = 64;
inline constexpr std::size_t kMinDigestBytes = 4;
inline constexpr std::size_t kMaxDigestBytes = 64;

struct StoredHash {
  HashScheme scheme = HashScheme::kBcrypt;
  unsigned cost = 0;                  // bcrypt: log2 of the rounds; PBKDF2: iterations
  std::uint32_t memory_kib = 0;       // argon2
  std::uint32_t passes = 0;           // argon2
  std::uint32_t lanes = 0;            // argon2
  std::uint32_t version = 0;          // argon2: 0x10 or 0x13
  unsigned log2_n = 0, r = 0, p = 0;  // scrypt
  std::string salt;                   // raw bytes (bcrypt: none; its text is read by crypt)
  std::string digest;                 // raw bytes (bcrypt: none)
};

// Reads `text` as a stored hash of one of the formats above. Errors (all
// kInvalid): "unknown password hash format" for text of no known format, and
// "<scheme> hash: <what>" for a known one that is malformed or past a bound
// ("bcrypt hash: cost out of range", "argon2id hash: memory out of range").
base::Result<StoredHash> ParseStoredHash(std::string_view text);

// Whether `password` gives `hash`'s digest: the derivation with the hash's
// own parameters, compared in constant time. Not for bcrypt (see
// hash_password.h, which runs bcrypt through crypt): false for it. Costs one
// derivation of the hash's costs: call it off the I/O threads.
bool MatchesDerived(const StoredHash& hash, std::string_view password);

}  // namespace keyvane::passwords
