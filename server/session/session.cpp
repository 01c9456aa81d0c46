/*
 * Sends session and token calls to the store that InitSession placed in SessionStoreObj: Redis if
 * it is set, otherwise process memory. The functions add what the stores do not decide for
 * themselves, namely the configured idle time, a check of the session id's form and the metrics.
 * InitSession has to finish before other threads call in, because the pointers are read without a
 * lock. Until then neither store is set, and calls succeed with an empty result.
 */
#include "server/session/session.h"

#include <array>
#include <cmath>

#include "base/crypto.h"
#include "base/log.h"
#include "redis/client.h"
#include "redis/options.h"
#include "jwt/jwt.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::session {

void InitSession() {
  if (constants::REDIS_URL.empty()) {
    base::Log("Using in memory store to save sessions");
    // Process memory needs two objects, one for sessions and one for single-use entries;
    // RedisStore serves both.
    SessionStoreObj.in_memory_store =
        std::make_shared<InMemoryStore>(static_cast<std::size_t>(constants::SESSION_MAX_IN_MEMORY),
                                        static_cast<std::size_t>(constants::SESSION_MAX_PER_USER));
    SessionStoreObj.single_use = std::make_shared<InMemorySingleUse>();
    return;
  }
  base::Log("Using redis store to save sessions");
  auto options = redis::ParseURL(constants::REDIS_URL);
  if (!options) base::Fatal(1, "Error parsing redis url:", options.error().message());
  options->ca_file = constants::REDIS_CA_FILE;
  // A negative setting means choose by topology: 100 ms when the URL names sentinels, otherwise 0.
  // An explicit 0 turns the wait off even with sentinels.
  const std::chrono::milliseconds replica_wait(constants::REDIS_REPLICA_WAIT_MS >= 0
                                                   ? constants::REDIS_REPLICA_WAIT_MS
                                                   : (options->sentinels.empty() ? 0 : 100));
  // A write and its WAIT share one command time-out.
  options->command_timeout = std::max(options->command_timeout, replica_wait + std::chrono::seconds(1));
  auto client = redis::Client::Create(*options);
  if (!client) base::Fatal(1, "Error connecting to redis server", client.error().message());
  // An unreachable server stops the start-up here instead of failing the first sign-in.
  if (auto st = (*client)->Ping(); !st)
    base::Fatal(1, "Error connecting to redis server", st.error().message());
  SessionStoreObj.redis_store = std::make_shared<RedisStore>(std::move(*client), replica_wait);
}

base::Status SetToken(std::string_view key, std::string_view value) {
  if (SessionStoreObj.redis_store) {
    base::Status st = SessionStoreObj.redis_store->AddToken(key, value);
    telemetry::SessionStoreOperation("set", st.has_value());
    // The failure has been counted by now, so the early return loses no metric.
    if (!st) return st;
  } else {
    telemetry::SessionStoreOperation("set", true);
  }
  if (SessionStoreObj.in_memory_store) SessionStoreObj.in_memory_store->AddToken(key, value);
  return {};
}

std::string GetToken(std::string_view key) {
  // Counted as a success up front because the store returns an empty string both for an absent key
  // and for a failure, which cannot be told apart here.
  telemetry::SessionStoreOperation("get", true);  // a failed Redis read is counted by the store
  if (SessionStoreObj.redis_store) return SessionStoreObj.redis_store->GetToken(key);
  if (SessionStoreObj.in_memory_store) return SessionStoreObj.in_memory_store->GetToken(key);
  return "";
}

base::Status DeleteToken(std::string_view key) {
  if (SessionStoreObj.redis_store) {
    base::Status st = SessionStoreObj.redis_store->DeleteToken(key);
    telemetry::SessionStoreOperation("delete", st.has_value());
    if (!st) return st;
  } else {
    telemetry::SessionStoreOperation("delete", true);
  }
  if (SessionStoreObj.in_memory_store) SessionStoreObj.in_memory_store->DeleteToken(key);
  return {};
}

base::Status Ping() {
  if (SessionStoreObj.redis_store) return SessionStoreObj.redis_store->Ping();
  return {};
}

std::int64_t IdleSeconds() {
  // Half a day gives 43200. Settings that round to less than one second, zero and negative ones
  // included, become 1.
  const double seconds = std::round(constants::SESSION_IDLE_DAYS * 86400.0);
  return seconds >= 1 ? static_cast<std::int64_t>(seconds) : 1;
}

base::Result<std::string> NewSessionId() {
  std::array<unsigned char, 16> bytes{};
  // Failing here keeps the zero-filled buffer from being handed out as an id. The 16 bytes are 128
  // bits, at 6 bits a character 22 characters.
  if (!base::RandomBytes(bytes)) return base::Fail(messages::kRandomSourceUnavailable);
  return jwt::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Each counts as one store operation ("set", "get" or "delete") for the metrics.
base::Status StartSession(const Session& session, std::string_view refresh_token) {
  // Starts as success, which is what remains when no store is set. The in-memory store is not
  // passed the per-user bound here, as it received it in InitSession.
  base::Status st;
  if (SessionStoreObj.redis_store) {
    st = SessionStoreObj.redis_store->StartSession(session, refresh_token, IdleSeconds(),
                                                   constants::SESSION_MAX_PER_USER);
  } else if (SessionStoreObj.in_memory_store) {
    SessionStoreObj.in_memory_store->StartSession(session, refresh_token);
  }
  telemetry::SessionStoreOperation("set", st.has_value());
  return st;
}

base::Result<std::optional<Session>> UseSession(std::string_view user_id, std::string_view sid,
                                                std::int64_t now) {
  // The id becomes part of a Redis key, so a malformed one is turned away before a key is built.
  // It is answered as no session and is not counted as a store operation.
  if (!IsSessionId(sid)) return std::optional<Session>();
  base::Result<std::optional<Session>> used = std::optional<Session>();
  if (SessionStoreObj.redis_store) {
    used = SessionStoreObj.redis_store->UseSession(user_id, sid, now, IdleSeconds());
  } else if (SessionStoreObj.in_memory_store) {
    used = SessionStoreObj.in_memory_store->UseSession(user_id, sid, now, IdleSeconds());
  }
  // has_value tells whether the store answered, not whether a session was found: nullopt still
  // counts as a successful read.
  telemetry::SessionStoreOperation("get", used.has_value());
  return used;
}

base::Result<std::vector<Session>> ListSessions(std::string_view user_id, std::int64_t now) {
  base::Result<std::vector<Session>> listed = std::vector<Session>{};
  if (SessionStoreObj.redis_store) {
    listed = SessionStoreObj.redis_store->ListSessions(user_id, now, IdleSeconds());
  } else if (SessionStoreObj.in_memory_store) {
    listed = SessionStoreObj.in_memory_store->ListSessions(user_id, now, IdleSeconds());
  }
  telemetry::SessionStoreOperation("get", listed.has_value());
  return listed;
}

base::Result<bool> EndSession(std::string_view user_id, std::string_view sid, std::int64_t now) {
  if (!IsSessionId(sid)) return false;
  base::Result<bool> ended = false;
  if (SessionStoreObj.redis_store) {
    // Redis needs no idle time here, since its index scores already hold the end of each session.
    ended = SessionStoreObj.redis_store->EndSession(user_id, sid, now);
  } else if (SessionStoreObj.in_memory_store) {
    ended = SessionStoreObj.in_memory_store->EndSession(user_id, sid, now, IdleSeconds());
  }
  // Tests the result, not the bool inside it: an answer of false, for no such session, is a
  // successful operation.
  telemetry::SessionStoreOperation("delete", ended.has_value());
  return ended;
}

base::Status EndUserSessions(std::string_view user_id, std::string_view keep, bool keep_entry,
                             std::int64_t now) {
  base::Status st;
  if (SessionStoreObj.redis_store) {
    // `keep` is not checked for form, as the Redis script compares it with stored ids and builds
    // no key from it. The number of sessions ended is dropped; callers learn only whether the
    // store could be written.
    base::Result<long long> ended =
        SessionStoreObj.redis_store->EndUserSessions(user_id, keep, keep_entry, now);
    if (!ended) st = base::Fail(ended.error());
  } else if (SessionStoreObj.in_memory_store) {
    SessionStoreObj.in_memory_store->EndUserSessions(user_id, keep, keep_entry, now, IdleSeconds());
  }
  telemetry::SessionStoreOperation("delete", st.has_value());
  return st;
}

}  // namespace keyvane::session
