/*
 * Compares the deterministic functions with published vectors and checks the random ones by their
 * properties: two draws differ, and sealed text opens only under its own key and context. The
 * tests share no state. The last two stand outside namespace base and so qualify its names.
 */
#include "base/crypto.h"

#include "base/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace base {
namespace {

// FIPS 180-2 examples.
TEST(CryptoTest, Sha256Hex) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256Hex(std::string("a\0b", 3)), Sha256Hex(std::string("a\0b", 3)));
  // The explicit length keeps the zero byte in the string; hashing that stopped there would give
  // the digest of "a".
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));
}

TEST(CryptoTest, ShaDigest) {
  auto hex = [](const std::string& raw) {
    std::string out;
    // The loop variable is unsigned because a negative char, shifted right, would index before the
    // start of the digits.
    for (unsigned char ch : raw) out += "0123456789abcdef"[ch >> 4], out += "0123456789abcdef"[ch & 15];
    return out;
  };
  // Sha256Hex serves as the reference here, as its own test ties it to a published digest.
  EXPECT_EQ(hex(ShaDigest(256, "abc")), Sha256Hex("abc"));
  EXPECT_EQ(
      hex(ShaDigest(384, "abc")),
      "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(hex(ShaDigest(512, "abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(ShaDigest(1, "abc"), "");
}

// RFC 4231, test case 2.
TEST(CryptoTest, HmacSha256) {
  const std::string mac = HmacSha256("Jefe", "what do ya want for nothing?");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : mac) hex += {kHex[b >> 4], kHex[b & 15]};
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret "));  // a prefix is not equal
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  // The strings differ only after the zero byte, so a comparison that stopped at it would call
  // them equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(CryptoTest, RandomBytesDiffer) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Two independent draws of 32 bytes match with a chance of 1 in 2^256, so this does not fail at
  // random.
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(std::span<unsigned char>()));
  SecureErase(a.data(), a.size());
  EXPECT_EQ(a, (std::array<unsigned char, 32>{}));
}

}  // namespace
}  // namespace base

// RFC 5869, test case 3 (no salt, no info) and a case with info.
TEST(CryptoTest, HkdfVectors) {
  const std::string ikm(22, '\x0b');
  std::string hex;
  // 42 bytes need two rounds of HKDF's expansion, 32 bytes from the first and 10 from the second,
  // so the chaining of rounds is covered too.
  for (unsigned char c : base::Hkdf(ikm, "", 42)) {
    // Room for two hex digits and the terminating zero that snprintf writes.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  EXPECT_EQ(hex, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_NE(base::Hkdf("secret", "a", 32), base::Hkdf("secret", "b", 32)) << "labels give other keys";
}

// What Seal makes only Open with the same key and context reads back; any
// change of a byte, the key or the context is refused.
TEST(CryptoTest, SealAndOpen) {
  const base::SealKey key = base::SealKey::Derive("operator setting", "webhook secret");
  // Same setting, different label: the refusal below shows that the label alone separates the
  // keys.
  const base::SealKey other = base::SealKey::Derive("operator setting", "totp secret");
  const std::string sealed = base::Seal(key, "whsec_plaintext", "7");
  ASSERT_TRUE(sealed.starts_with("v1."));
  EXPECT_EQ(sealed.find("whsec"), std::string::npos);
  EXPECT_NE(base::Seal(key, "whsec_plaintext", "7"), sealed) << "a fresh nonce each time";
  EXPECT_EQ(base::Open(key, sealed, "7"), "whsec_plaintext");
  // The smallest sealed value: nonce and tag with no ciphertext, 28 bytes, which is just what
  // Open's length check lets through.
  EXPECT_EQ(base::Open(key, base::Seal(key, "", ""), ""), "");
  EXPECT_EQ(base::Open(other, sealed, "7"), std::nullopt);
  EXPECT_EQ(base::Open(key, sealed, "8"), std::nullopt);
  // Every character but the last, whose low bits may be padding that decodes
  // to the same bytes.
  for (std::size_t i = 3; i + 1 < sealed.size(); ++i) {
    // Starting at 3 skips the "v1." prefix. The 15-byte plaintext gives 58 characters after it, of
    // which 57 are altered in turn, covering nonce, ciphertext and tag.
    std::string altered = sealed;
    // An 'A' becomes 'B' and anything else becomes 'A', so the character always changes.
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    EXPECT_EQ(base::Open(key, altered, "7"), std::nullopt) << i;
  }
  // These stop at different checks in Open: "" and "v2.AAAA" at the prefix, "v1.!!!!" at the
  // decoding, and "v1." and the run of A's at the 28-byte minimum.
  for (std::string_view bad : {"", "v1.", "v2.AAAA", "v1.!!!!", "v1.AAAAAAAAAAAAAAAAAAAA"})
    EXPECT_EQ(base::Open(key, bad, "7"), std::nullopt) << bad;
}
