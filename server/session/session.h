// The session token store: a process-wide key-value store of strings holding,
// under a user's id text, the refresh token of that user's latest sign-in, and
// apart from them (server/session/oauth_states.h), the OAuth sign-ins in flight.
//
// It lives in process memory or in Redis, chosen once by InitSession from
// REDIS_URL. Callers use only SetToken, GetToken and DeleteToken and never
// learn which store is in use.
//
// Thread safety: InitSession runs once during start-up, before other threads;
// the three operations are safe for concurrent use afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/session/in_memory_store.h"
#include "server/session/oauth_states.h"
#include "server/session/redis_store.h"

namespace keyvane::session {

// The store in use. InitSession fills either redis_store, or in_memory_store
// together with oauth_states; none changes afterwards.
struct SessionStore {
  std::shared_ptr<InMemoryStore> in_memory_store;
  std::shared_ptr<RedisStore> redis_store;
  std::shared_ptr<InMemoryStateTable> oauth_states;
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

}  // namespace keyvane::session
