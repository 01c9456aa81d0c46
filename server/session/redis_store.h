// The session store in Redis.
//
// Layout (every key of this system starts with "keyvane_"):
//   keyvane_<user id>                  string: the user's latest refresh token,
//                                      written without expiry (the entry of a
//                                      user)
//   keyvane_oauth_state_<state>        string: an OAuth sign-in in flight, ten minutes
//   keyvane_oauth_states[:<client>]    sorted sets: the states in flight, of all
//                                      clients and of one, scored by expiry (ms)
//   (other single-use kinds, single_use.h, have their own key prefix and sets)
//   keyvane_session:<user id>:<sid>    hash: created, last_used, expires,
//                                      user_agent, client_address; it expires
//                                      when the session does (idle time or the
//                                      refresh token's expiry, whichever first)
//   keyvane_sessions:<user id>         sorted set: the user's session ids, each
//                                      scored with the time it ends unless used;
//                                      it expires with the last of them
// An operation on sessions is one Lua script, so concurrent sign-ins and
// revocations of one user, from any number of servers sharing the Redis, are
// applied one after the other and none is lost.
//
// Thread safety: safe for concurrent use (the Redis client keeps its own pool).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/session/session_record.h"

namespace redis {
class Client;
struct Reply;
}  // namespace redis

namespace keyvane::session {

class RedisStore {
 public:
  static constexpr std::string_view kKeyPrefix = "keyvane_";

  // `replica_wait` above zero: sessions started and ended are acknowledged
  // only once a replica has confirmed them or that time has passed (WAIT 1), so
  // that a failover to the replica loses no acknowledged sign-in or revocation.
  // When no replica confirms in time the write still counts (it is on the
  // master), and that is logged once until a replica confirms again.
  explicit RedisStore(std::unique_ptr<redis::Client> client,
                      std::chrono::milliseconds replica_wait = std::chrono::milliseconds(0));
  ~RedisStore();

  // SET keyvane_<key> value. On failure logs "Error saving redis token:" and
  // the client's error, and returns Error::Unavailable("session store unavailable").
  base::Status AddToken(std::string_view key, std::string_view value);
  // GET keyvane_<key>. Any failure, an absent key included, logs "Error getting
  // token from redis store:" and the client's error ("redis: nil" for an absent
  // key) and yields the empty string.
  std::string GetToken(std::string_view key);
  // DEL keyvane_<key>; a missing key is no error. On failure logs "Error
  // deleting redis token:" and the client's error, and returns
  // Error::Unavailable("session store unavailable").
  base::Status DeleteToken(std::string_view key);

  // SET keyvane_<key> value EX <lifetime>. Fails like AddToken.
  base::Status AddExpiring(std::string_view key, std::string_view value, std::chrono::seconds lifetime);

  // A single-use entry (single_use.h): SET keyvane_<key> value with
  // `lifetime`, counted in the sorted sets keyvane_<sets> and
  // keyvane_<sets>:<client> (scored by expiry), unless the client holds
  // `per_client` live entries or all clients `total`: then nothing is written
  // and the result is the time until one leaves (zero: stored). Fails like
  // AddToken.
  base::Result<std::chrono::milliseconds> AddState(std::string_view key, std::string_view value,
                                                   std::string_view client, std::string_view sets,
                                                   std::chrono::seconds lifetime, std::int64_t per_client,
                                                   std::int64_t total);
  // GETDEL of an entry, which also leaves the sets (of `client`, the taker's
  // client: an entry taken from another client leaves its own set when it
  // expires). Fails like Take.
  std::string TakeState(std::string_view key, std::string_view client, std::string_view sets);

  // GETDEL keyvane_<key>: the value, removed in the same command (so one
  // caller gets it), or the empty string when absent or on failure (a
  // failure is logged as "Error getting token from redis store:" and the error).
  std::string Take(std::string_view key);
  // The session operations of InMemoryStore, with the same meaning. Writes
  // that fail log "Error saving redis session:" and the cause and return
  // Error::Unavailable("session store unavailable"); a failed read logs
  // "Error reading redis session:" and counts as no session.
  // A user holding `max_per_user` sessions first loses the one that would end first.
  base::Status StartSession(const Session& session, std::string_view refresh_token, std::int64_t idle_seconds,
                            std::int64_t max_per_user = 100);
  base::Result<std::optional<Session>> UseSession(std::string_view user_id, std::string_view sid,
                                                  std::int64_t now, std::int64_t idle_seconds);
  base::Result<std::vector<Session>> ListSessions(std::string_view user_id, std::int64_t now,
                                                  std::int64_t idle_seconds);
  base::Result<bool> EndSession(std::string_view user_id, std::string_view sid, std::int64_t now);
  base::Result<long long> EndUserSessions(std::string_view user_id, std::string_view keep, bool keep_entry,
                                          std::int64_t now);

  // PING; Error::Unavailable("session store unavailable") when Redis does not answer PONG in time.
  base::Status Ping();

 private:
  struct Script;
  // Runs `script` (EVALSHA, loading it with EVAL when the server does not know it yet).
  // `replicated`: with WAIT, when replica_wait_ is set.
  base::Result<redis::Reply> Run(const Script& script, std::initializer_list<std::string_view> keys,
                                 std::initializer_list<std::string_view> args, bool replicated = false);
  base::Result<redis::Reply> Send(std::span<const std::string_view> command, bool replicated);

  std::unique_ptr<redis::Client> client_;
  const std::chrono::milliseconds replica_wait_;
  std::atomic<bool> unreplicated_logged_{false};
};

}  // namespace keyvane::session
