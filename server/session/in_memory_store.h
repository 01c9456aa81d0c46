// The session store in process memory: a bounded map from key to value.
//
// Thread safety: safe for concurrent use; every operation runs under the one
// lock of the store and calls nothing outside while holding it.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace keyvane::session {

class InMemoryStore {
 public:
  // The store never holds more entries than this.
  static constexpr std::size_t kMaxEntries = 500;

  // Stores `value` under `key`, replacing any earlier value; the entry then
  // counts as the newest. A new key arriving when kMaxEntries are present
  // first drops the oldest-written entry (only that one). Cannot fail.
  void AddToken(std::string_view key, std::string_view value);

  // The value under `key`, or the empty string when there is none.
  std::string GetToken(std::string_view key);

  // Removes `key`; a missing key is no error.
  void DeleteToken(std::string_view key);

  std::size_t Size();

 private:
  struct Entry {
    std::string value;
    std::list<std::string>::iterator age;  // its place in written_
  };

  // State below is protected by mutex_.
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> written_;  // keys, oldest write first
};

}  // namespace keyvane::session
