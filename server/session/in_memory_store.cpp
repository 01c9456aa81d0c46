#include "server/session/in_memory_store.h"

namespace keyvane::session {

void InMemoryStore::AddToken(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(std::string(key));
  if (it != entries_.end()) {
    it->second.value = value;
    written_.splice(written_.end(), written_, it->second.age);
    return;
  }
  if (entries_.size() >= kMaxEntries) {
    entries_.erase(written_.front());
    written_.pop_front();
  }
  written_.emplace_back(key);
  entries_.emplace(std::string(key), Entry{std::string(value), std::prev(written_.end())});
}

std::string InMemoryStore::GetToken(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(std::string(key));
  return it == entries_.end() ? std::string() : it->second.value;
}

void InMemoryStore::DeleteToken(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return;
  written_.erase(it->second.age);
  entries_.erase(it);
}

std::size_t InMemoryStore::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace keyvane::session
