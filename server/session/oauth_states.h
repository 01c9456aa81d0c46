// OAuth sign-ins in flight, kept apart from sessions: each state lives
// kOAuthStateLifetime from its sign-in and is taken by at most one callback.
//
// With Redis, a state is the string "keyvane_oauth_state_" + state with that
// expiry, counted in the sorted sets "keyvane_oauth_states" (all) and
// "keyvane_oauth_states:<client>"; in memory, an entry of its own bounded
// table (never counted against the sessions' bound). A flood of abandoned
// sign-ins therefore ends no session, breaks no sign-in under way, and
// leaves nothing behind for longer than the lifetime.
//
// Thread safety: safe for concurrent use after InitSession.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace keyvane::session {

inline constexpr std::chrono::seconds kOAuthStateLifetime{600};
inline constexpr std::string_view kOAuthStateKeyPrefix = "oauth_state_";  // after RedisStore's "keyvane_"

// Stores `provider` under `state` for kOAuthStateLifetime, for the sign-in
// of `client` (the client as the limits count it). Nothing older is ever
// pushed out: when `client` already has OAUTH_STATES_PER_CLIENT sign-ins in
// flight, or all clients together OAUTH_STATES_MAX, it fails with
// Error::RateLimited (messages::kTooManyRequests, the seconds until one
// leaves), so a flood cannot break a sign-in under way. Fails with "session
// store unavailable" when Redis cannot be written; before InitSession it
// stores nothing and succeeds.
base::Status SetOAuthState(std::string_view state, std::string_view provider, std::string_view client);

// Removes the entry of `state` and gives its value; the empty string when
// there is none, it has expired, or Redis cannot be reached. Of several
// simultaneous calls with one state, exactly one gets the value. `client`
// is the callback's client (its count is kept by the state itself in memory).
std::string TakeOAuthState(std::string_view state, std::string_view client);

// The in-memory table: insertion order is expiry order (one lifetime for
// all), so expired entries are dropped from the front on every write.
class InMemoryStateTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEntries = 10000;
  static constexpr std::size_t kMaxPerClient = 20;

  explicit InMemoryStateTable(std::size_t max_entries = kMaxEntries,
                              std::size_t max_per_client = kMaxPerClient);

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
  // State below is protected by mutex_.
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> written_;                           // keys, oldest write first
  std::unordered_map<std::string, std::size_t> per_client_;  // live states of each client
};

}  // namespace keyvane::session
