#include "server/utils/hash_password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <memory>

namespace keyvane::utils {
namespace {

constexpr char kPrefix[] = "$2a$";
constexpr unsigned long kCost = 10;
constexpr int kSaltBytes = 16;
constexpr std::size_t kHashLength = 60;

// libxcrypt's scratch area (about 32 KiB, too large for small worker stacks),
// wiped after use because it holds state derived from the password.
struct CryptScratch {
  CryptScratch() : data(std::make_unique<crypt_data>()) {}
  ~CryptScratch() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

// The password as a C string, wiped when done.
struct Phrase {
  explicit Phrase(std::string_view password) : text(password) {}
  ~Phrase() { OPENSSL_cleanse(text.data(), text.size()); }
  std::string text;
};

}  // namespace

base::Result<std::string> HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error::Invalid(std::string(kPasswordHasNul)));
  }
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, kSaltBytes) != 1) return base::Fail("hash password: random source failed");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char* made = crypt_gensalt_rn(kPrefix, kCost, reinterpret_cast<const char*>(salt), kSaltBytes,
                                      setting, sizeof setting);
  OPENSSL_cleanse(salt, sizeof salt);
  if (made == nullptr) return base::Fail("hash password: bcrypt salt could not be made");
  Phrase phrase(password);
  CryptScratch scratch;
  const char* hash = crypt_rn(phrase.text.c_str(), setting, scratch.data.get(), sizeof(crypt_data));
  if (hash == nullptr || hash[0] != '$') return base::Fail("hash password: bcrypt failed");
  std::string out(hash);
  if (out.size() != kHashLength) return base::Fail("hash password: bcrypt gave an unexpected hash");
  return out;
}

base::Status ComparePassword(std::string_view hash, std::string_view password) {
  static constexpr std::string_view kNoMatch = "password does not match the hash";
  if (hash.size() < 4 || hash.substr(0, 2) != "$2" || hash.find('\0') != std::string_view::npos) {
    return base::Fail("stored password is not a bcrypt hash");
  }
  if (password.find('\0') != std::string_view::npos) return base::Fail(std::string(kNoMatch));
  const std::string setting(hash);
  Phrase phrase(password);
  CryptScratch scratch;
  const char* computed =
      crypt_rn(phrase.text.c_str(), setting.c_str(), scratch.data.get(), sizeof(crypt_data));
  if (computed == nullptr || computed[0] != '$') return base::Fail("stored password is not a bcrypt hash");
  const std::string_view got(computed);
  if (got.size() != hash.size() || CRYPTO_memcmp(got.data(), hash.data(), hash.size()) != 0) {
    return base::Fail(std::string(kNoMatch));
  }
  return {};
}

}  // namespace keyvane::utils
