// The reader of stored password hashes (server/passwords/stored_hash.h), which
// takes the hashes of an imported file. Beyond not crashing: what it accepts
// lies within its bounds (so no accepted hash costs more than they allow),
// and an accepted hash of small costs is compared with a password, which
// never matches a digest the fuzzer made up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/passwords/stored_hash.h"

namespace {

namespace p = keyvane::passwords;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Whether the hash costs little enough to derive on every input.
bool Cheap(const p::StoredHash& hash) {
  switch (hash.scheme) {
    case p::HashScheme::kBcrypt: return false;  // crypt's, not ours
    case p::HashScheme::kArgon2id:
    case p::HashScheme::kArgon2i: return std::uint64_t{hash.memory_kib} * hash.passes <= 256;
    case p::HashScheme::kPbkdf2Sha256:
    case p::HashScheme::kPbkdf2Sha512: return hash.cost <= 64;
    case p::HashScheme::kScrypt: return (std::uint64_t{1} << hash.log2_n) * hash.r * hash.p <= 512;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hash = p::ParseStoredHash(text);
  if (!hash) {
    Check(!hash.error().message().empty());
    return 0;
  }
  if (hash->scheme == p::HashScheme::kBcrypt) {
    Check(text.size() == 60 && hash->cost >= p::kMinBcryptCost && hash->cost <= p::kMaxBcryptCost);
    return 0;
  }
  Check(hash->salt.size() >= p::kMinSaltBytes && hash->salt.size() <= p::kMaxSaltBytes);
  Check(hash->digest.size() >= p::kMinDigestBytes && hash->digest.size() <= p::kMaxDigestBytes);
  switch (hash->scheme) {
    case p::HashScheme::kArgon2id:
    case p::HashScheme::kArgon2i:
      Check(hash->lanes >= 1 && hash->lanes <= p::kMaxArgon2Lanes && hash->passes >= 1 &&
            hash->passes <= p::kMaxArgon2Passes && hash->memory_kib >= 8 * hash->lanes &&
            hash->memory_kib <= p::kMaxArgon2MemoryKiB &&
            std::uint64_t{hash->memory_kib} * hash->passes <= p::kMaxArgon2Work);
      break;
    case p::HashScheme::kPbkdf2Sha256:
    case p::HashScheme::kPbkdf2Sha512: Check(hash->cost >= 1 && hash->cost <= p::kMaxPbkdf2Iterations); break;
    case p::HashScheme::kScrypt: {
      const std::uint64_t n = std::uint64_t{1} << hash->log2_n;
      Check(hash->log2_n >= 1 && hash->log2_n <= p::kMaxScryptLog2N && hash->r >= 1 && hash->p >= 1 &&
            std::uint64_t{128} * hash->r * (n + hash->p) <= p::kMaxScryptMemory &&
            n * hash->r * hash->p <= p::kMaxScryptWork);
      break;
    }
    case p::HashScheme::kBcrypt: break;
  }
  // The fuzzer finds a digest of a chosen password by chance only once in 2^32 tries at the least.
  if (Cheap(*hash)) Check(!p::MatchesDerived(*hash, "fuzz"));
  return 0;
}
