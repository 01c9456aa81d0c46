#include "server/tokens/signing_keys.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/codec.h"
#include "base/crypto.h"
#include <boost/json/serialize.hpp>

namespace keyvane::tokens {
namespace {

std::mutex installed_mu;
std::shared_ptr<const jwt::KeySet> installed;  // guarded by installed_mu
std::atomic<std::uint64_t> installed_version{0};

std::mutex hook_mu;  // held while the hook runs
std::function<void()> unknown_key_hook;
std::atomic<std::int64_t> hook_last_run_ms{0};

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The HS key of the settings, made again only when JWT_TYPE or JWT_SECRET
// changed (they are fixed while the server runs; tests change them).
const jwt::Key* SecretKey() {
  thread_local std::string type, secret;
  thread_local std::optional<jwt::Key> key;
  if (!key || type != constants::JWT_TYPE || secret != constants::JWT_SECRET) {
    key.reset();
    type = constants::JWT_TYPE;
    secret = constants::JWT_SECRET;
    base::Result<jwt::Key> made = jwt::Key::Secret(type, secret, SecretKeyId(secret));
    if (made) key = std::move(*made);
  }
  return key ? &*key : nullptr;
}

// KEYVANE_URL as this thread last read it, read again (under its lock) only
// after it changed: it is filled at most once while the server runs.
const std::string& Issuer() {
  thread_local std::string issuer;
  thread_local unsigned seen = ~0u;
  if (const unsigned changes = constants::KeyvaneURLChanges(); changes != seen) {
    issuer = constants::KeyvaneURL();
    seen = changes;
  }
  return issuer;
}

}  // namespace

bool SignsWithKeyPair() { return jwt::Key::IsAsymmetric(constants::JWT_TYPE); }

void InstallSigningKeys(jwt::KeySet keys) {
  auto set = std::make_shared<const jwt::KeySet>(std::move(keys));
  std::lock_guard lock(installed_mu);
  installed = std::move(set);
  installed_version.fetch_add(1, std::memory_order_release);
}

const jwt::KeySet& InstalledSigningKeys() {
  static const jwt::KeySet kEmpty;
  thread_local std::uint64_t seen = 0;
  thread_local std::shared_ptr<const jwt::KeySet> mine;
  if (const std::uint64_t now = installed_version.load(std::memory_order_acquire); now != seen) {
    std::lock_guard lock(installed_mu);
    mine = installed;
    seen = installed_version.load(std::memory_order_relaxed);
  }
  return mine ? *mine : kEmpty;
}

void SetUnknownKeyHook(std::function<void()> hook) {
  std::lock_guard lock(hook_mu);
  unknown_key_hook = std::move(hook);
}

bool RunUnknownKeyHook() {
  // A stream of made-up kids costs at most one read of the keys a second.
  const std::int64_t now = SteadyMs();
  std::int64_t last = hook_last_run_ms.load(std::memory_order_relaxed);
  if (now - last < 1000) return false;
  std::unique_lock lock(hook_mu, std::try_to_lock);
  if (!lock.owns_lock() || !unknown_key_hook) return false;
  if (!hook_last_run_ms.compare_exchange_strong(last, now)) return false;
  unknown_key_hook();
  return true;
}

base::Result<std::string> SignToken(const boost::json::object& payload) {
  if (SignsWithKeyPair()) {
    const jwt::KeySet& keys = InstalledSigningKeys();
    if (keys.empty()) return base::Fail("no signing key is installed");
    return jwt::Sign(keys.keys().front(), payload);
  }
  if (const jwt::Key* key = SecretKey()) return jwt::Sign(*key, payload);
  return jwt::Sign(constants::JWT_TYPE, payload, constants::JWT_SECRET);
}

std::string SecretKeyId(std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const std::string input = "keyvane kid " + std::string(secret);
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  // 12 bytes tell keys apart; the digest says nothing usable about the secret.
  return base::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), 12));
}

const std::string& TokenIssuer() { return Issuer(); }

const std::string& AccessAudience() {
  if (!constants::JWT_AUDIENCE.empty()) return constants::JWT_AUDIENCE;
  return Issuer();
}

const std::string& VerificationAudience() {
  thread_local std::string issuer, audience = "#verification";
  if (issuer != Issuer()) {
    issuer = Issuer();
    audience = issuer + "#verification";
  }
  return audience;
}

std::string TokenId(const boost::json::object& payload) {
  const std::string text = boost::json::serialize(payload);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return base::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

}  // namespace keyvane::tokens
