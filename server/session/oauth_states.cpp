/*
 * Holds the provider of each OAuth sign-in under its state until the callback collects it, in
 * Redis when that store is open and otherwise in a bounded table in memory. The table pairs a hash
 * map with a list of keys in write order; both hold the same keys, and each entry carries its list
 * position, so removal needs no search.
 */
#include "server/session/oauth_states.h"

#include "server/session/session.h"

namespace keyvane::session {

base::Status SetOAuthState(std::string_view state, std::string_view provider) {
  std::string key(kOAuthStateKeyPrefix);
  key += state;
  if (SessionStoreObj.redis_store)
    return SessionStoreObj.redis_store->AddExpiring(key, provider, kOAuthStateLifetime);
  if (SessionStoreObj.oauth_states) SessionStoreObj.oauth_states->Add(key, provider);
  return {};
}

std::string TakeOAuthState(std::string_view state) {
  std::string key(kOAuthStateKeyPrefix);
  key += state;
  if (SessionStoreObj.redis_store) return SessionStoreObj.redis_store->Take(key);
  if (SessionStoreObj.oauth_states) return SessionStoreObj.oauth_states->Take(key);
  return "";
}

void InMemoryStateTable::DropExpired(Clock::time_point now) {
  // The front is the oldest write; since both containers hold the same keys, its lookup succeeds.
  // An entry that expires exactly at now is dropped.
  while (!written_.empty()) {
    auto it = entries_.find(written_.front());
    if (it->second.expires > now) return;
    entries_.erase(it);
    written_.pop_front();
  }
}

void InMemoryStateTable::Add(std::string_view key, std::string_view value, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(now);
  auto it = entries_.find(std::string(key));
  // A repeated state leaves first, so a full table evicts no other entry for it, and then rejoins
  // at the back with a fresh expiry.
  if (it != entries_.end()) {
    written_.erase(it->second.age);
    entries_.erase(it);
  }
  if (entries_.size() >= kMaxEntries) {
    entries_.erase(written_.front());
    written_.pop_front();
  }
  written_.emplace_back(key);
  entries_.emplace(std::string(key),
                   Entry{std::string(value), now + kOAuthStateLifetime, std::prev(written_.end())});
}

std::string InMemoryStateTable::Take(std::string_view key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(now);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return "";
  std::string value = std::move(it->second.value);
  written_.erase(it->second.age);
  entries_.erase(it);
  return value;
}

std::size_t InMemoryStateTable::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace keyvane::session
