#include "server/utils/hash_password.h"

#include <crypt.h>
#include <sched.h>

#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>

#include "base/crypto.h"
#include "server/telemetry/telemetry.h"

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
  ~CryptScratch() { base::SecureErase(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

// The password as a C string, wiped when done.
struct Phrase {
  explicit Phrase(std::string_view password) : text(password) {}
  ~Phrase() { base::SecureErase(text.data(), text.size()); }
  std::string text;
};

// bcrypt is pure CPU work: more computations at once than usable cores only
// make each one slower. Bounding them keeps the other request workers free for
// cheap requests (token, profile) while logins and sign-ups wait here, in the
// order they came (first come, first served, so no caller waits unboundedly).
class BcryptSlot {
 public:
  // `operation` names the check in the metrics ("hash" or "compare").
  explicit BcryptSlot(std::string_view operation) {
    const auto asked = std::chrono::steady_clock::now();
    Wait();
    telemetry::PasswordCheck(operation, std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
  }
  void Wait() {
    Gate& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    const unsigned long long ticket = g.next_ticket++;
    g.turn.wait(lock, [&] { return ticket < g.serving + g.slots; });
  }
  ~BcryptSlot() {
    Gate& g = gate();
    {
      std::lock_guard<std::mutex> lock(g.mutex);
      ++g.serving;
    }
    g.turn.notify_all();
  }
  BcryptSlot(const BcryptSlot&) = delete;
  BcryptSlot& operator=(const BcryptSlot&) = delete;

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable turn;
    unsigned long long next_ticket = 0;  // guarded by mutex
    unsigned long long serving = 0;      // tickets finished; guarded by mutex
    const unsigned long long slots = UsableCores();
  };
  static Gate& gate() {
    static Gate g;
    return g;
  }
  static unsigned long long UsableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return 1;
  }
};

}  // namespace

base::Result<std::string> HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error::Invalid(std::string(kPasswordHasNul)));
  }
  unsigned char salt[kSaltBytes];
  if (!base::RandomBytes(salt)) return base::Fail("hash password: random source failed");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char* made = crypt_gensalt_rn(kPrefix, kCost, reinterpret_cast<const char*>(salt), kSaltBytes,
                                      setting, sizeof setting);
  base::SecureErase(salt, sizeof salt);
  if (made == nullptr) return base::Fail("hash password: bcrypt salt could not be made");
  Phrase phrase(password);
  CryptScratch scratch;
  BcryptSlot slot("hash");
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
  BcryptSlot slot("compare");
  const char* computed =
      crypt_rn(phrase.text.c_str(), setting.c_str(), scratch.data.get(), sizeof(crypt_data));
  if (computed == nullptr || computed[0] != '$') return base::Fail("stored password is not a bcrypt hash");
  const std::string_view got(computed);
  if (!base::ConstantTimeEqual(got, hash)) {
    return base::Fail(std::string(kNoMatch));
  }
  return {};
}

}  // namespace keyvane::utils
