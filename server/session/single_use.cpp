/*
 * Keeps short-lived values that are consumed by the first successful take, in Redis when a Redis
 * store is configured and otherwise in bounded tables in this process. The free functions prefix
 * the key and pick the backend; the OAuth wrappers only supply the kind. In memory, a registry
 * finds the table of the kind, and that table does its work under its own mutex. Each table holds
 * three structures that must change together: the entries, their write order and the count per
 * client.
 */
#include "server/session/single_use.h"

#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/session/oauth_states.h"
#include "server/session/session.h"

namespace keyvane::session {
namespace {

// The wait is raised to at least one second, so a wait of 0 is reported as 1 and does not invite
// an immediate retry.
base::Error Refused(std::chrono::seconds wait) {
  return base::Error::RateLimited(std::string(messages::kTooManyRequests),
                                  std::max<long long>(1, wait.count()));
}

}  // namespace

base::Status PutSingleUse(const SingleUseKind& kind, std::string_view key, std::string_view value,
                          std::string_view client) {
  std::string full(kind.key_prefix);
  full += key;
  if (SessionStoreObj.redis_store) {
    base::Result<std::chrono::milliseconds> wait = SessionStoreObj.redis_store->AddState(
        full, value, client, kind.sets, kind.lifetime, kind.per_client, kind.total);
    if (!wait) return base::Fail(wait.error());
    // Redis answers in milliseconds, 0 meaning stored. Rounding up matters: 1200 ms becomes 2 s,
    // while 1 s would send the client back too early.
    if (wait->count() > 0) return base::Fail(Refused(std::chrono::ceil<std::chrono::seconds>(*wait)));
    return {};
  }
  if (SessionStoreObj.single_use) return SessionStoreObj.single_use->For(kind).Add(full, value, client);
  return {};
}

// Only the Redis path uses the client; the in-memory table lowers the count of the client saved
// with the entry.
std::string TakeSingleUse(const SingleUseKind& kind, std::string_view key, std::string_view client) {
  std::string full(kind.key_prefix);
  full += key;
  if (SessionStoreObj.redis_store) return SessionStoreObj.redis_store->TakeState(full, client, kind.sets);
  if (SessionStoreObj.single_use) return SessionStoreObj.single_use->For(kind).Take(full);
  return "";
}

SingleUseKind OAuthStates() {
  return {kOAuthStateKeyPrefix, "oauth_states", kOAuthStateLifetime, constants::OAUTH_STATES_PER_CLIENT,
          constants::OAUTH_STATES_MAX};
}

base::Status SetOAuthState(std::string_view state, std::string_view provider, std::string_view client) {
  return PutSingleUse(OAuthStates(), state, provider, client);
}

std::string TakeOAuthState(std::string_view state, std::string_view client) {
  return TakeSingleUse(OAuthStates(), state, client);
}

// Only key_prefix selects the table, and its bounds and lifetime are fixed by the first call. The
// reference outlives the lock because tables are held by pointer and are not removed here.
InMemoryStateTable& InMemorySingleUse::For(const SingleUseKind& kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tables_.find(kind.key_prefix);
  if (it == tables_.end()) {
    it = tables_
             .emplace(std::string(kind.key_prefix),
                      std::make_unique<InMemoryStateTable>(static_cast<std::size_t>(kind.total),
                                                           static_cast<std::size_t>(kind.per_client),
                                                           kind.lifetime))
             .first;
  }
  return *it->second;
}

// Bounds of 0 become 1, so a refusal implies that at least one live entry exists to wait for.
InMemoryStateTable::InMemoryStateTable(std::size_t max_entries, std::size_t max_per_client,
                                       std::chrono::seconds lifetime)
    : max_entries_(std::max<std::size_t>(max_entries, 1)),
      max_per_client_(std::max<std::size_t>(max_per_client, 1)),
      lifetime_(lifetime) {}

// Needs mutex_ held. The entry goes last, because its client and age are read through the iterator
// first. A count that reaches 0 is removed, so per_client_ holds only clients with entries.
void InMemoryStateTable::EraseLocked(std::unordered_map<std::string, Entry>::iterator it) {
  if (auto c = per_client_.find(it->second.client); c != per_client_.end() && --c->second == 0)
    per_client_.erase(c);
  written_.erase(it->second.age);
  entries_.erase(it);
}

// The lookup is used unchecked because every key in written_ has an entry. An entry whose expiry
// equals now is already dropped.
void InMemoryStateTable::DropExpired(Clock::time_point now) {
  while (!written_.empty()) {
    auto it = entries_.find(written_.front());
    if (it->second.expires > now) return;
    EraseLocked(it);
  }
}

base::Status InMemoryStateTable::Add(std::string_view key, std::string_view value, std::string_view client,
                                     Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(now);
  // Replacing comes before the bounds are checked: a client at 20 of 20 that rewrites its own key
  // drops to 19 and is accepted.
  if (auto it = entries_.find(std::string(key)); it != entries_.end()) EraseLocked(it);
  // The first match in write order is the next to leave. With a lifetime of 600 s, an entry
  // written 590.5 s ago gives 9.5 s, rounded up to 10.
  auto wait_for = [&](auto pred) {
    for (const std::string& k : written_) {
      const Entry& e = entries_.at(k);
      if (pred(e)) return std::chrono::ceil<std::chrono::seconds>(e.expires - now);
    }
    return lifetime_;
  };
  const std::string who(client);
  if (auto c = per_client_.find(who); c != per_client_.end() && c->second >= max_per_client_) {
    return base::Fail(Refused(wait_for([&](const Entry& e) { return e.client == who; })));
  }
  if (entries_.size() >= max_entries_)
    return base::Fail(Refused(wait_for([](const Entry&) { return true; })));
  // The key is appended first so that std::prev(end) is its own position; list iterators stay
  // valid while other keys are erased.
  written_.emplace_back(key);
  entries_.emplace(std::string(key),
                   Entry{std::string(value), who, now + lifetime_, std::prev(written_.end())});
  ++per_client_[who];
  return {};
}

std::string InMemoryStateTable::Take(std::string_view key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(now);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return "";
  // The value is moved out before the erase destroys it.
  std::string value = std::move(it->second.value);
  EraseLocked(it);
  return value;
}

std::size_t InMemoryStateTable::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace keyvane::session
