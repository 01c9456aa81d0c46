/*
 * Runs ParseStoredHash, ComparePassword and NeedsRehash over fixed hash texts; the tests share one
 * constant table and no mutable state. The first test expects each accepted hash to match its
 * password and no other, and the second alters one character and expects the match to be lost. A
 * separate table of refused texts pins the parser's exact messages and ComparePassword's single
 * one. The last test only parses, so its high costs are not paid.
 */
#include "server/passwords/stored_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "server/passwords/hash_password.h"

namespace keyvane::passwords {
namespace {

// Hashes of "correct horse" written by other libraries (passlib, argon2-cffi,
// Python's hashlib and crypt), one per format and variant.
struct Vector {
  std::string_view hash;
  HashScheme scheme;
};
// Two $pbkdf2-sha256$ entries hold the same digest, once with "." and once with "+", so both
// alphabets must decode to the same bytes. Keep costs small in new entries: those other than
// bcrypt are compared five times, three in the first test and two in the second.
constexpr Vector kVectors[] = {
    {"$2b$04$dMKr304KpTUH/G3PmqJoqO.AEs9hsIm1C/hCYwvDqYIJhz2C/MOza", HashScheme::kBcrypt},
    {"$argon2id$v=19$m=1024,t=2,p=2$5k8T8ZOIYQWKPxKppiahEw$8gKjndPqOf+2ME3grssvz60dOcgppXRXnQfoXj6TGmY",
     HashScheme::kArgon2id},
    {"$argon2i$v=19$m=1024,t=2,p=1$Alto1sJGZhV99CttlKc5NA$Z0TzK8jISeOaCSf7tlWcCmmA1DRi6oIPxSGUyCxDe8U",
     HashScheme::kArgon2i},
    // Version 0x10, a 16-byte hash.
    {"$argon2id$v=16$m=64,t=1,p=1$c29tZXNhbHRzb21lc2FsdA$OHBl2P2v8HzJ14ho09T/Aw", HashScheme::kArgon2id},
    // passlib's alphabet ("." for "+").
    {"$pbkdf2-sha256$1000$c2FsdHNhbHRzYWx0c2FsdA$BBs.1.PaslLtBPULUr8/lQicvVuHiEPMz0i8MjLCbzM",
     HashScheme::kPbkdf2Sha256},
    {"$pbkdf2-sha256$i=1000,l=32$c2FsdHNhbHRzYWx0c2FsdA$BBs+1+PaslLtBPULUr8/lQicvVuHiEPMz0i8MjLCbzM",
     HashScheme::kPbkdf2Sha256},
    {"$pbkdf2-sha512$1000$c2FsdHNhbHRzYWx0c2FsdA$EHLBej."
     "uEvxlmr0QnHnceg1vM6h1wbwSP5XErh3SmizNDWZsIi28RPGARe0EssjGRo"
     "iACzxgHjNvqwJY1zxKig",
     HashScheme::kPbkdf2Sha512},
    {"pbkdf2_sha256$1000$djangosalt12$r7D3MJNv9d92uxJe5RWAsOYbCmlIWkq7qbCiR092rl0=",
     HashScheme::kPbkdf2Sha256},
    {"pbkdf2_sha512$1000$djangosalt12$tnjAd3ZIddGX6bC3VxEOA5pxubjSnb9ItnK/"
     "1ytmC8sG6BPydP6NV4Zuuflqnu+D8rwsUC02YIL6U6+"
     "sj3naRg==",
     HashScheme::kPbkdf2Sha512},
    {"$scrypt$ln=10,r=8,p=1$c2FsdHNhbHRzYWx0c2FsdA$A9lBa6RTbfBovWqamVIqXKovIl4Vk6OZyVojLJmYmSI",
     HashScheme::kScrypt},
};

TEST(StoredHash, EveryFormatMatchesItsPasswordOnly) {
  for (const Vector& v : kVectors) {
    base::Result<StoredHash> parsed = ParseStoredHash(v.hash);
    ASSERT_TRUE(parsed) << v.hash << ": " << parsed.error().message();
    EXPECT_EQ(parsed->scheme, v.scheme) << v.hash;
    EXPECT_TRUE(ComparePassword(v.hash, "correct horse")) << v.hash;
    EXPECT_FALSE(ComparePassword(v.hash, "correct horsE")) << v.hash;
    EXPECT_FALSE(ComparePassword(v.hash, "")) << v.hash;
    // The bcrypt entry has cost 4 and still gives false, so a low bcrypt cost alone asks for no
    // rehash.
    EXPECT_EQ(NeedsRehash(v.hash), v.scheme != HashScheme::kBcrypt) << v.hash;
  }
}

// One changed byte of the stored digest or salt: the password no longer matches.
TEST(StoredHash, AChangedDigestOrSaltNeverMatches) {
  for (const Vector& v : kVectors) {
    // Bcrypt runs salt and hash together after its last '$'. In "$2b$04$..." that is index 6, so
    // last - 3 would hit the '$' at index 3, not the salt.
    if (v.scheme == HashScheme::kBcrypt) continue;
    std::string hash(v.hash);
    const std::size_t last = hash.rfind('$');
    // The second digest character and the third from the salt's end. The final character of
    // unpadded base64 is avoided because it can hold unused bits: 16 bytes take 22 characters, the
    // last carrying only 2 bits.
    for (std::size_t at : {last + 2, last - 3}) {
      std::string changed = hash;
      // Guarantees a different character that is still valid in base64 and in Django's plain salt,
      // so the text stays well formed.
      changed[at] = changed[at] == 'A' ? 'B' : 'A';
      EXPECT_FALSE(ComparePassword(changed, "correct horse")) << changed;
    }
  }
}

// Costs past the bounds are refused before anything is computed (each of
// these would take seconds to hours, or gigabytes); so are malformed texts.
TEST(StoredHash, CostsPastTheBoundsAndMalformedTextsAreRefused) {
  // Both parts have valid sizes, 16 and 32 bytes, so the altered field causes the refusal. By
  // contrast, the six-character salt below gives 4 bytes, under the minimum of 8, and 100
  // characters of digest give 75, over 64.
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA", digest = "BBs.1.PaslLtBPULUr8/lQicvVuHiEPMz0i8MjLCbzM";
  // Some limits are on products. Argon2 with m=262144,t=8 makes 2,097,152 against 1,048,576 and is
  // reported as memory. Scrypt with ln=18,r=16 needs 128 * 2^18 * 16 bytes = 512 MiB against 256
  // MiB, while ln=14,r=8,p=256 needs only 16 MiB but has work 2^25 against 2^24.
  struct Case {
    std::string hash;
    std::string_view error;
  } cases[] = {
      {"$2a$16$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "bcrypt hash: cost out of range"},
      {"$2a$03$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "bcrypt hash: cost out of range"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyO$W", "bcrypt hash: malformed"},
      {"$argon2id$v=19$m=524288,t=1,p=1$" + salt + "$" + digest, "argon2id hash: memory out of range"},
      {"$argon2id$v=19$m=262144,t=8,p=1$" + salt + "$" + digest, "argon2id hash: memory out of range"},
      {"$argon2id$v=19$m=7,t=1,p=1$" + salt + "$" + digest, "argon2id hash: memory out of range"},
      {"$argon2i$v=19$m=1024,t=17,p=1$" + salt + "$" + digest, "argon2i hash: passes out of range"},
      {"$argon2i$v=19$m=4096,t=1,p=64$" + salt + "$" + digest, "argon2i hash: parallelism out of range"},
      {"$argon2id$v=18$m=1024,t=1,p=1$" + salt + "$" + digest, "argon2id hash: unknown version"},
      {"$argon2id$v=19$t=1,m=1024,p=1$" + salt + "$" + digest, "argon2id hash: malformed parameters"},
      {"$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$" + digest + "$", "argon2id hash: malformed"},
      {"$argon2id$v=19$m=1024,t=1,p=1$c2FsdA$" + digest, "argon2id hash: salt size out of range"},
      {"$argon2id$v=19$m=1024,t=1,p=1$" + salt + "$" + digest + "=",
       "argon2id hash: salt or hash is not base64"},
      {"$pbkdf2-sha256$5000001$" + salt + "$" + digest, "pbkdf2-sha256 hash: iterations out of range"},
      {"$pbkdf2-sha256$0$" + salt + "$" + digest, "pbkdf2-sha256 hash: iterations out of range"},
      {"$pbkdf2-sha256$-1$" + salt + "$" + digest, "pbkdf2-sha256 hash: iterations out of range"},
      {"$pbkdf2-sha256$9999999999$" + salt + "$" + digest, "pbkdf2-sha256 hash: iterations out of range"},
      {"$pbkdf2-sha256$i=1000,l=64$" + salt + "$" + digest,
       "pbkdf2-sha256 hash: hash size differs from its length"},
      {"$pbkdf2-sha512$1000$" + salt + "$" + std::string(100, 'A'),
       "pbkdf2-sha512 hash: hash size out of range"},
      {"pbkdf2_sha256$99999999$salt1234$r7D3MJNv9d92uxJe5RWAsOYbCmlIWkq7qbCiR092rl0=",
       "pbkdf2-sha256 hash: iterations out of range"},
      {"pbkdf2_sha256$1000$salt 1234$r7D3MJNv9d92uxJe5RWAsOYbCmlIWkq7qbCiR092rl0=",
       "pbkdf2-sha256 hash: salt is not printable"},
      {"$scrypt$ln=21,r=8,p=1$" + salt + "$" + digest, "scrypt hash: cost out of range"},
      {"$scrypt$ln=18,r=16,p=1$" + salt + "$" + digest, "scrypt hash: cost out of range"},
      {"$scrypt$ln=1,r=1,p=999999999$" + salt + "$" + digest, "scrypt hash: cost out of range"},
      {"$scrypt$ln=14,r=8,p=256$" + salt + "$" + digest, "scrypt hash: cost out of range"},
      // Products that would wrap around in 64 bits.
      {"$scrypt$ln=20,r=999999999,p=999999999$" + salt + "$" + digest, "scrypt hash: cost out of range"},
      {"$scrypt$ln=1,r=999999999,p=1$" + salt + "$" + digest, "scrypt hash: cost out of range"},
      {"$scrypt$r=8,ln=10,p=1$" + salt + "$" + digest, "scrypt hash: malformed parameters"},
      {"", "unknown password hash format"},
      {"correct horse", "unknown password hash format"},
      {"$1$saltsalt$ETpD8i3qH9lZsQhOcJxBf.", "unknown password hash format"},
      {"$argon2d$v=19$m=1024,t=1,p=1$" + salt + "$" + digest, "unknown password hash format"},
      {"pbkdf2_sha1$1000$salt1234$abcd", "unknown password hash format"},
  };
  for (const Case& c : cases) {
    base::Result<StoredHash> parsed = ParseStoredHash(c.hash);
    ASSERT_FALSE(parsed) << c.hash;
    EXPECT_EQ(parsed.error().message(), c.error) << c.hash;
    // ComparePassword gives this one message whatever the parser's reason was, so callers cannot
    // learn the cause from it.
    EXPECT_EQ(ComparePassword(c.hash, "correct horse").error().message(),
              "stored password is not a supported hash")
        << c.hash;
    // False also covers unreadable texts, so it does not prove that a hash is in our own format.
    EXPECT_FALSE(NeedsRehash(c.hash)) << c.hash;
  }
}

// The largest costs within the bounds still run (and are refused by nothing
// but the password): the bounds are not off by one.
TEST(StoredHash, CostsAtTheBoundsAreRead) {
  const std::string salt = "c2FsdHNhbHRzYWx0c2FsdA", digest = "BBs.1.PaslLtBPULUr8/lQicvVuHiEPMz0i8MjLCbzM";
  // The argon2id entry meets three limits at once: 262144 KiB, 16 lanes and 262144 * 4 = 1,048,576
  // of work. The first element must be a std::string, since a bare literal beside the concatenated
  // strings would leave the list without one deducible type.
  for (const std::string& hash : {
           std::string("$2a$15$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"),
           "$argon2id$v=19$m=262144,t=4,p=16$" + salt + "$" + digest,
           "$pbkdf2-sha256$5000000$" + salt + "$" + digest,
           "$scrypt$ln=20,r=1,p=1$" + salt + "$" + digest,
           "$scrypt$ln=17,r=8,p=2$" + salt + "$" + digest,
       }) {
    EXPECT_TRUE(ParseStoredHash(hash)) << hash;
  }
}

}  // namespace
}  // namespace keyvane::passwords
