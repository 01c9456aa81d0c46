/*
 * Each function hands string views to OpenSSL and returns the result by value, keeping nothing
 * between calls. Seal and Open are the two ends of one format and share the version, nonce and tag
 * constants below. Both take a SealKey, which SealKey::Derive fills through Hkdf. A checked
 * failure comes back as false, an empty string or nullopt, depending on the return type, with no
 * detail from OpenSSL's error queue.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "base/codec.h"

namespace base {

bool RandomBytes(std::span<unsigned char> out) {
  // RAND_bytes takes its length as an int, so a longer span is refused before the cast could
  // change its size.
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

namespace {

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half of the byte goes first: 0xAB gives 'a' (0xAB >> 4 is 10), then 'b' (0xAB & 15
    // is 11).
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Hex(digest, sizeof digest);
}

std::string ShaDigest(int bits, std::string_view text) {
  // Sized for the longest of the three digests. Each case copies just the bytes its hash has
  // filled, with an explicit length because a raw digest may contain zero bytes.
  unsigned char digest[SHA512_DIGEST_LENGTH];
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  switch (bits) {
    case 256: SHA256(in, text.size(), digest); return std::string(reinterpret_cast<char*>(digest), 32);
    case 384: SHA384(in, text.size(), digest); return std::string(reinterpret_cast<char*>(digest), 48);
    case 512: SHA512(in, text.size(), digest); return std::string(reinterpret_cast<char*>(digest), 64);
    default: return "";
  }
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size)) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Sha1Hex(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Hex(digest, sizeof digest);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides and
  // would run past the end of a shorter `b`.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureErase(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

std::string Hkdf(std::string_view secret, std::string_view info, std::size_t size) {
  std::string out(size, '\0');
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Goes in as the capacity of `out` and comes back as the number of bytes written. The last
  // condition below compares the two, so a partial result is never returned as a key.
  std::size_t length = size;
  // An empty secret is a valid input key (the caller refuses empty settings).
  static const unsigned char kNothing = 0;
  // An empty view may hold a null pointer. The key then points at a real byte but still has length
  // 0, so that byte does not enter the derivation.
  const auto* key = secret.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(secret.data());
  // The order matters: derive_init must come before the settings, and the digest, key and info
  // must be set before the derivation. HKDF can expand to at most 255 blocks of the hash, here 255
  // * 32 = 8160 bytes; a larger `size` fails and gives the empty string.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key, static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length) <= 0 ||
      length != size) {
    return {};
  }
  return out;
}

SealKey SealKey::Derive(std::string_view secret, std::string_view label) {
  SealKey key;
  std::string bytes = Hkdf(secret, label, key.bytes.size());
  if (bytes.size() == key.bytes.size()) std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  // The temporary string holds the same key bytes, so it is wiped before its memory goes back to
  // the heap.
  SecureErase(bytes.data(), bytes.size());
  return key;
}

namespace {

// Stands in front of the base64url text, and Open refuses any other prefix. Changing it, or the
// two sizes below, makes values that are already stored unreadable.
constexpr std::string_view kSealVersion = "v1.";
// 12 bytes is GCM's default nonce length, which is why neither Seal nor Open sets a length on the
// cipher context.
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string Seal(const SealKey& key, std::string_view plaintext, std::string_view context) {
  // One buffer holds nonce, ciphertext and tag in that order. GCM does not pad, so 15 bytes of
  // plaintext take 12 + 15 + 16 = 43 bytes, which become 58 base64url characters, or 61 with the
  // prefix.
  std::string raw(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(raw.data());
  // Each call needs a fresh nonce: using one twice under the same key breaks both the secrecy and
  // the authentication of GCM.
  if (!RandomBytes({nonce, static_cast<std::size_t>(kNonceSize)})) return {};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  auto* out = nonce + kNonceSize;
  // The update with a null output feeds in the context as associated data and must precede the
  // plaintext. Every call overwrites `n`, so at the final step `out + n` is the end of the
  // ciphertext. The tag can be fetched only after that step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plaintext.size()) != 1) {
    return {};
  }
  std::string sealed(kSealVersion);
  sealed += Base64UrlEncode(raw);
  return sealed;
}

std::optional<std::string> Open(const SealKey& key, std::string_view sealed, std::string_view context) {
  if (!sealed.starts_with(kSealVersion)) return std::nullopt;
  std::optional<std::string> raw = Base64UrlDecode(sealed.substr(kSealVersion.size()));
  // Keeps the subtraction below from wrapping around. Exactly 28 bytes is valid: the sealed form
  // of an empty plaintext.
  if (!raw || raw->size() < static_cast<std::size_t>(kNonceSize + kTagSize)) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data());
  const std::size_t size = raw->size() - kNonceSize - kTagSize;
  const unsigned char* in = nonce + kNonceSize;
  std::string plaintext(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  unsigned char tag[kTagSize];
  // Copied out because EVP_CIPHER_CTX_ctrl takes a non-const pointer, while `in` points to const
  // bytes.
  std::copy(in + size, in + size + kTagSize, tag);
  // Mirrors the calls in Seal, with the context again before the data. The second update already
  // writes decrypted bytes, but the tag is compared only in EVP_DecryptFinal_ex, so nothing may
  // leave this function before that succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(context.data()),
                        static_cast<int>(context.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, in, static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &n) != 1) {
    // At this point the buffer may hold decrypted but unauthenticated bytes.
    SecureErase(plaintext.data(), plaintext.size());
    return std::nullopt;
  }
  return plaintext;
}

std::optional<std::string> Pbkdf2(Digest digest, std::string_view password, std::string_view salt,
                                  unsigned iterations, std::size_t length) {
  // OpenSSL takes the iterations and all three lengths as int, so the bounds are checked before
  // the casts. The limit of 1024 bytes of output is this function's own.
  if (iterations == 0 || length == 0 || iterations > static_cast<unsigned>(std::numeric_limits<int>::max()) ||
      length > 1024 || password.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      salt.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  std::string out(length, '\0');
  // Any value other than kSha512 selects SHA-256, so a new Digest needs a branch here.
  const EVP_MD* md = digest == Digest::kSha512 ? EVP_sha512() : EVP_sha256();
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), md, static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> Scrypt(std::string_view password, std::string_view salt, unsigned log2_n,
                                  unsigned r, unsigned p, std::size_t length, std::size_t max_memory) {
  // Shifting a 64-bit value by 64 or more is undefined, hence the upper bound on log2_n. As an
  // example, log2_n = 14 gives N = 16384, and with r = 8 the memory is about 128 * 16384 * 8
  // bytes, or 16 MiB. EVP_PBE_scrypt itself checks that against max_memory.
  if (log2_n == 0 || log2_n >= 64 || r == 0 || p == 0 || length == 0 || length > 1024) return std::nullopt;
  std::string out(length, '\0');
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), std::uint64_t{1} << log2_n, r, p, max_memory,
                     reinterpret_cast<unsigned char*>(out.data()), length) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace base
