// The few cryptographic primitives the server needs outside JWT signing,
// behind one header so that no caller includes OpenSSL: random bytes from the
// operating system's generator, SHA-256, HMAC-SHA256 and comparison of secrets.
// Thread-safe.
#pragma once

#include <cstddef>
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

}  // namespace base
