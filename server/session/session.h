// The session token store: a process-wide key-value store of strings holding,
// under a user's id text, the refresh token of that user's latest sign-in, and
// beside it the sessions themselves, one per sign-in, each with its own id
// (the "sid" claim of its tokens), and an index of each user's sessions; and
// apart from them (server/session/oauth_states.h), the OAuth sign-ins in flight.
//
// It lives in process memory or in Redis, chosen once by InitSession from
// REDIS_URL. Callers use only the free functions below and never learn which
// store is in use.
//
// Thread safety: InitSession runs once during start-up, before other threads;
// the three operations are safe for concurrent use afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/session/in_memory_store.h"
#include "server/session/oauth_states.h"
#include "server/session/redis_store.h"
#include "server/session/session_record.h"

namespace keyvane::session {

// The store in use. InitSession fills either redis_store, or in_memory_store
// together with single_use; none changes afterwards.
struct SessionStore {
  std::shared_ptr<InMemoryStore> in_memory_store;
  std::shared_ptr<RedisStore> redis_store;
  std::shared_ptr<InMemorySingleUse> single_use;
};

inline SessionStore SessionStoreObj;

// Chooses and opens the store. With REDIS_URL set: logs "Using redis store to
// save sessions", parses the URL and sends one PING; a URL that cannot be
// parsed ends the process with "Error parsing redis url:" and the error, a
// failed PING with "Error connecting to redis server" and the error, both with
// exit status 1. TLS servers are checked against the system's trust store
// plus REDIS_CA_FILE when set. With REDIS_URL empty: logs "Using in memory
// store to save sessions" and starts an empty in-memory store.
void InitSession();

// Stores `value` under `key`, replacing any earlier value. Fails with
// Error::Unavailable("session store unavailable") when Redis cannot be written
// (after logging "Error saving redis token:" and the cause); the in-memory
// store cannot fail. Before InitSession it stores nothing and succeeds.
base::Status SetToken(std::string_view key, std::string_view value);

// The value under `key`; the empty string when there is none, when Redis
// cannot be read (logged as "Error getting token from redis store:" and the
// cause, "redis: nil" for an absent key) and before InitSession.
std::string GetToken(std::string_view key);

// Removes `key`; a missing key is no error. Fails with
// Error::Unavailable("session store unavailable") when Redis cannot be reached
// (after logging "Error deleting redis token:" and the cause).
base::Status DeleteToken(std::string_view key);

// Whether the store answers: a Redis PING within the client's command
// time-out; the in-memory store is always there. The error says what failed
// without the server's address or credentials.
base::Status Ping();

// How long a session lives without use: SESSION_IDLE_DAYS in whole seconds (at least 1).
std::int64_t IdleSeconds();

// A fresh session id: 16 bytes of OpenSSL's secure generator in base64url
// without padding (kSessionIdLength characters). Fails only when the
// generator cannot be seeded.
base::Result<std::string> NewSessionId();

// Starts `session` and stores `refresh_token` under its user's id (the entry
// of SetToken), both or neither. Fails with "session store unavailable" when
// Redis cannot be written. Before InitSession it stores nothing and succeeds.
base::Status StartSession(const Session& session, std::string_view refresh_token);
// The session `sid` of `user_id` when it is live at `now`, its last use
// updated when that was a minute or more before; nullopt when it has ended or
// belongs to another user. Fails with "session store unavailable" when Redis
// cannot be reached (logged as "Error reading redis session:" and the cause).
base::Result<std::optional<Session>> UseSession(std::string_view user_id, std::string_view sid,
                                                std::int64_t now);
// The live sessions of `user_id`, newest first. Fails with "session store
// unavailable" when Redis cannot be read.
base::Result<std::vector<Session>> ListSessions(std::string_view user_id, std::int64_t now);
// Ends the live session `sid` of `user_id`: false when there is none. When it
// was the user's last, the user's entry goes too. Fails with "session store
// unavailable" when Redis cannot be written.
base::Result<bool> EndSession(std::string_view user_id, std::string_view sid, std::int64_t now);
// Ends every session of `user_id` except `keep` (empty: every one); the
// user's entry goes too unless a live session is kept or `keep_entry` is set.
// Fails with "session store unavailable" when Redis cannot be written.
base::Status EndUserSessions(std::string_view user_id, std::string_view keep, bool keep_entry,
                             std::int64_t now);

}  // namespace keyvane::session
