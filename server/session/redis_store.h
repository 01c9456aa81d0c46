// The session store in Redis: each entry is the Redis string "keyvane_" + key,
// written without expiry.
//
// Thread safety: safe for concurrent use (the Redis client keeps its own pool).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace redis {
class Client;
}

namespace keyvane::session {

class RedisStore {
 public:
  static constexpr std::string_view kKeyPrefix = "keyvane_";

  explicit RedisStore(std::unique_ptr<redis::Client> client);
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

  // GETDEL keyvane_<key>: the value, removed in the same command (so one
  // caller gets it), or the empty string when absent or on failure (a
  // failure is logged as "Error getting token from redis store:" and the error).
  std::string Take(std::string_view key);

  // PING; Error::Unavailable("session store unavailable") when Redis does not answer PONG in time.
  base::Status Ping();

 private:
  std::unique_ptr<redis::Client> client_;
};

}  // namespace keyvane::session
