#include "server/passwords/hash_password.h"

#include <crypt.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "server/constants/messages.h"
#include "server/passwords/stored_hash.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::passwords {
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
// make each one slower. So they run on a pool of one thread per usable core,
// in the order they came (first come, first served), and a caller waits for
// its own. The queue of those not started yet is bounded: past the bound a
// caller is refused at once, rather than waiting seconds behind the others.
class PasswordPool {
 public:
  static PasswordPool& Get() {
    static PasswordPool* pool = new PasswordPool();  // its threads live as long as the process
    return *pool;
  }

  void SetQueueLimit(std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
  }

  // Runs `work` on a pool thread and returns when it has finished; false
  // (without running it) when no thread is idle and the queue is full.
  bool Run(const std::function<void()>& work) {
    Task task;
    task.work = &work;
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.size() >= idle_ + limit_) return false;
    queue_.push_back(&task);
    wake_.notify_one();
    task.finished.wait(lock, [&] { return task.done; });
    return true;
  }

 private:
  struct Task {
    const std::function<void()>* work = nullptr;
    bool done = false;  // guarded by mutex_
    std::condition_variable finished;
  };

  PasswordPool() : cores_(UsableCores()), limit_(64 * cores_) {
    for (unsigned long long i = 0; i < cores_; ++i) std::thread([this] { Work(); }).detach();
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      Task* task = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*task->work)();
      lock.lock();
      task->done = true;
      task->finished.notify_one();  // under the lock: the task lives until its caller sees `done`
    }
  }

  static unsigned long long UsableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return 1;
  }

  const unsigned long long cores_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task*> queue_;  // guarded by mutex_
  std::size_t limit_;        // guarded by mutex_
  std::size_t idle_ = 0;     // threads waiting for work; guarded by mutex_
};

// One bcrypt computation on the pool; nullopt when the pool refused it.
// `operation` names it in the metrics ("hash" or "compare"), with its wait for a thread.
std::optional<std::string> Crypt(const std::string& phrase, const std::string& setting,
                                 std::string_view operation) {
  std::optional<std::string> out;
  const auto asked = std::chrono::steady_clock::now();
  bool ran = PasswordPool::Get().Run([&] {
    telemetry::PasswordCheck(operation,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    CryptScratch scratch;
    const char* made = crypt_rn(phrase.c_str(), setting.c_str(), scratch.data.get(), sizeof(crypt_data));
    out.emplace(made ? made : "");
  });
  if (!ran) return std::nullopt;
  return out;
}

}  // namespace

void SetPasswordQueueSize(std::size_t size) { PasswordPool::Get().SetQueueLimit(size); }

base::Result<std::string> HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error::Invalid(std::string(messages::kPasswordHasNul)));
  }
  unsigned char salt[kSaltBytes];
  if (!base::RandomBytes(salt)) return base::Fail("hash password: random source failed");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char* made = crypt_gensalt_rn(kPrefix, kCost, reinterpret_cast<const char*>(salt), kSaltBytes,
                                      setting, sizeof setting);
  base::SecureErase(salt, sizeof salt);
  if (made == nullptr) return base::Fail("hash password: bcrypt salt could not be made");
  Phrase phrase(password);
  std::optional<std::string> hash = Crypt(phrase.text, setting, "hash");
  if (!hash) return base::Fail(base::Error::Busy(std::string(messages::kServerBusy)));
  if (hash->empty() || (*hash)[0] != '$') return base::Fail("hash password: bcrypt failed");
  if (hash->size() != kHashLength) return base::Fail("hash password: bcrypt gave an unexpected hash");
  return std::move(*hash);
}

base::Status ComparePassword(std::string_view hash, std::string_view password) {
  static constexpr std::string_view kNoMatch = "password does not match the hash";
  static constexpr std::string_view kUnreadable = "stored password is not a supported hash";
  base::Result<StoredHash> parsed = ParseStoredHash(hash);
  if (!parsed) return base::Fail(std::string(kUnreadable));
  if (password.find('\0') != std::string_view::npos) return base::Fail(std::string(kNoMatch));
  Phrase phrase(password);
  if (parsed->scheme != HashScheme::kBcrypt) {
    bool matches = false;
    const auto asked = std::chrono::steady_clock::now();
    bool ran = PasswordPool::Get().Run([&] {
      telemetry::PasswordCheck(
          "compare", std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
      matches = MatchesDerived(*parsed, phrase.text);
    });
    if (!ran) return base::Fail(base::Error::Busy(std::string(messages::kServerBusy)));
    if (!matches) return base::Fail(std::string(kNoMatch));
    return {};
  }
  const std::string setting(hash);
  std::optional<std::string> computed = Crypt(phrase.text, setting, "compare");
  if (!computed) return base::Fail(base::Error::Busy(std::string(messages::kServerBusy)));
  if (computed->empty() || (*computed)[0] != '$') return base::Fail(std::string(kUnreadable));
  const std::string_view got(*computed);
  if (!base::ConstantTimeEqual(got, hash)) { return base::Fail(std::string(kNoMatch)); }
  return {};
}

bool NeedsRehash(std::string_view hash) {
  base::Result<StoredHash> parsed = ParseStoredHash(hash);
  return parsed && parsed->scheme != HashScheme::kBcrypt;
}

}  // namespace keyvane::passwords
