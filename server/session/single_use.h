// Short-lived entries that are each taken at most once: OAuth sign-ins in
// flight, and whatever else must be proven once within a few minutes (a
// second-factor step, a passkey challenge, an authorization code). They are
// kept apart from sessions: each kind has a lifetime, a bound per client and
// a bound in all, and nothing older is ever pushed out by a newer entry, so a
// flood of abandoned ones ends no session, breaks no ceremony under way, and
// leaves nothing behind for longer than the lifetime.
//
// With Redis, an entry is the string "keyvane_" + key_prefix + key with that
// expiry, counted in the sorted sets "keyvane_<sets>" (all) and
// "keyvane_<sets>:<client>"; in memory, an entry of its kind's own bounded
// table (never counted against the sessions' bound).
//
// Thread safety: safe for concurrent use after InitSession.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace keyvane::session {

// One kind of entry. Kinds are told apart by key_prefix (and sets): give
// each kind names of its own.
struct SingleUseKind {
  std::string_view key_prefix;  // before each key, after RedisStore's "keyvane_"
  std::string_view sets;        // the counting sets' name, after "keyvane_"
  std::chrono::seconds lifetime;
  std::int64_t per_client;  // entries of one client in flight at most
  std::int64_t total;       // entries in flight at most
};

// Stores `value` under `key` for the kind's lifetime, for `client` (the
// client as the limits count it). When `client` already has per_client
// entries of the kind in flight, or all clients together total, it fails
// with Error::RateLimited (messages::kTooManyRequests, the seconds until one
// leaves). Writing a key again replaces its entry. Fails with "session store
// unavailable" when Redis cannot be written; before InitSession it stores
// nothing and succeeds.
base::Status PutSingleUse(const SingleUseKind& kind, std::string_view key, std::string_view value,
                          std::string_view client);

// Removes the entry of `key` and gives its value; the empty string when
// there is none, it has expired, or Redis cannot be reached. Of several
// simultaneous calls with one key, exactly one gets the value. `client` is
// the taker's client (in memory the entry keeps its own).
std::string TakeSingleUse(const SingleUseKind& kind, std::string_view key, std::string_view client);

// An in-memory table of one kind: insertion order is expiry order (one
// lifetime for all), so expired entries are dropped from the front on every
// write.
class InMemoryStateTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEntries = 10000;
  static constexpr std::size_t kMaxPerClient = 20;

  explicit InMemoryStateTable(std::size_t max_entries = kMaxEntries,
                              std::size_t max_per_client = kMaxPerClient,
                              std::chrono::seconds lifetime = std::chrono::seconds(600));

  // Refused (RateLimited) when the client or the table is at its bound.
  base::Status Add(std::string_view key, std::string_view value, std::string_view client,
                   Clock::time_point now = Clock::now());
  std::string Take(std::string_view key, Clock::time_point now = Clock::now());
  std::size_t Size();

 private:
  struct Entry {
    std::string value;
    std::string client;
    Clock::time_point expires;
    std::list<std::string>::iterator age;  // its place in written_
  };
  void DropExpired(Clock::time_point now);
  void EraseLocked(std::unordered_map<std::string, Entry>::iterator it);

  const std::size_t max_entries_;
  const std::size_t max_per_client_;
  const std::chrono::seconds lifetime_;
  // State below is protected by mutex_.
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> written_;                           // keys, oldest write first
  std::unordered_map<std::string, std::size_t> per_client_;  // live states of each client
};

// The in-memory tables, one per kind, made on the kind's first use.
class InMemorySingleUse {
 public:
  InMemoryStateTable& For(const SingleUseKind& kind);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<InMemoryStateTable>, std::less<>> tables_;  // by key_prefix
};

}  // namespace keyvane::session
