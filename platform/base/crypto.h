// The few cryptographic primitives the server needs outside JWT signing,
// behind one header so that no caller includes OpenSSL: random bytes from the
// operating system's generator, SHA-256, HMAC-SHA256, comparison of secrets,
// sealing secrets that must be stored (HKDF-SHA256 and AES-256-GCM), and the
// password derivations of other systems' stored hashes (PBKDF2, scrypt).
// Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Fills `out` from the cryptographically secure generator. False when the
// generator is unavailable (the caller names the failure); `out` is then not
// to be used.
[[nodiscard]] bool RandomBytes(std::span<unsigned char> out);

// The SHA-256 digest of `text` in lower-case hex (64 characters).
std::string Sha256Hex(std::string_view text);

// The raw digest of `text` under SHA-256, SHA-384 or SHA-512 (`bits` 256,
// 384 or 512; any other value gives the empty string).
std::string ShaDigest(int bits, std::string_view text);

// The HMAC-SHA256 (RFC 2104) of `data` under `key`: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// The SHA-1 digest in lower-case hex (40 characters): only where a protocol
// names scripts or objects by it (Redis EVALSHA), never for secrets.
std::string Sha1Hex(std::string_view text);

// Whether `a` and `b` hold the same bytes, in a time that depends on their
// lengths only, not on where they differ. Inputs of different lengths are
// unequal (their lengths are not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps
// (for secrets that must not outlive their use).
void SecureErase(void* data, std::size_t size);

// HKDF-SHA256 (RFC 5869) of `secret` with no salt and `info`: `size` bytes.
std::string Hkdf(std::string_view secret, std::string_view info, std::size_t size);

// A key for Seal and Open: 32 bytes derived with Hkdf from an operator's
// setting and a label naming what it seals, so that one setting never gives
// two purposes the same key.
struct SealKey {
  std::array<unsigned char, 32> bytes{};
  static SealKey Derive(std::string_view secret, std::string_view label);
};

// `plaintext` encrypted and authenticated with AES-256-GCM under `key`, with
// `context` (say, the owner's id) bound in as associated data: "v1." followed
// by the base64url of a random 12-byte nonce, the ciphertext and the 16-byte
// tag. Empty only when the random generator failed.
std::string Seal(const SealKey& key, std::string_view plaintext, std::string_view context = {});

// The plaintext of Seal's output, or nullopt when `sealed` was not made by
// Seal with this key and context, or was altered.
std::optional<std::string> Open(const SealKey& key, std::string_view sealed, std::string_view context = {});

// The hash functions a key derivation may run on.
enum class Digest { kSha256, kSha512 };

// PBKDF2 (RFC 8018) with HMAC over `digest`: `length` bytes derived from
// `password` and `salt` in `iterations` rounds. nullopt when OpenSSL refuses
// (iterations or length 0). Callers bound the iterations: the cost is theirs.
std::optional<std::string> Pbkdf2(Digest digest, std::string_view password, std::string_view salt,
                                  unsigned iterations, std::size_t length);

// scrypt (RFC 7914) with cost N = 2^log2_n, block size `r` and parallelism `p`:
// `length` bytes. The memory it takes (about 128 * N * r bytes) may not exceed
// `max_memory`; nullopt past it and for parameters scrypt refuses.
std::optional<std::string> Scrypt(std::string_view password, std::string_view salt, unsigned log2_n,
                                  unsigned r, unsigned p, std::size_t length, std::size_t max_memory);

}  // namespace base
