/*
 * Keeps the one setting that may be filled while requests run. The string is touched only under
 * the mutex; a flag and a change counter beside it are atomics, so frequent checks need no lock.
 */
#include "server/constants/constants.h"

#include <atomic>
#include <mutex>

namespace keyvane::constants {
namespace {
std::mutex keyvane_url_mutex;
std::string keyvane_url;                   // guarded by keyvane_url_mutex
std::atomic<bool> keyvane_url_set{false};  // !keyvane_url.empty(), readable without the lock
std::atomic<unsigned> keyvane_url_changes{0};
}  // namespace

// A caller keeping a copy must load this before KeyvaneURL(); in the reverse order an old URL
// could be filed under the new count.
unsigned KeyvaneURLChanges() { return keyvane_url_changes.load(std::memory_order_acquire); }

bool KeyvaneURLIsSet() { return keyvane_url_set.load(std::memory_order_acquire); }

std::string KeyvaneURL() {
  std::lock_guard<std::mutex> lock(keyvane_url_mutex);
  return keyvane_url;
}

void SetKeyvaneURL(std::string url) {
  std::lock_guard<std::mutex> lock(keyvane_url_mutex);
  keyvane_url = std::move(url);
  keyvane_url_set.store(!keyvane_url.empty(), std::memory_order_release);
  keyvane_url_changes.fetch_add(1, std::memory_order_release);
}

std::string FillKeyvaneURLOnce(const std::string& url) {
  std::lock_guard<std::mutex> lock(keyvane_url_mutex);
  // Testing and filling under one lock lets the first non-empty url win; later callers get that
  // one back.
  if (keyvane_url.empty()) {
    keyvane_url = url;
    keyvane_url_changes.fetch_add(1, std::memory_order_release);
  }
  keyvane_url_set.store(!keyvane_url.empty(), std::memory_order_release);
  return keyvane_url;
}

}  // namespace keyvane::constants
