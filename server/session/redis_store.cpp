#include "server/session/redis_store.h"

#include "base/log.h"
#include "redis/client.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::session {
namespace {

std::string RedisKey(std::string_view key) {
  std::string k(RedisStore::kKeyPrefix);
  k += key;
  return k;
}

}  // namespace

RedisStore::RedisStore(std::unique_ptr<redis::Client> client) : client_(std::move(client)) {}
RedisStore::~RedisStore() = default;

base::Status RedisStore::AddToken(std::string_view key, std::string_view value) {
  if (auto st = client_->Set(RedisKey(key), value); !st) {
    base::Log("Error saving redis token:", st.error().message());
    return base::Fail(base::Error::Unavailable("session store unavailable"));
  }
  return {};
}

std::string RedisStore::GetToken(std::string_view key) {
  auto value = client_->Get(RedisKey(key));
  if (!value) {
    if (!value.error().IsNotFound()) telemetry::SessionStoreFailure("get");
    base::Log("Error getting token from redis store:", value.error().message());
    return "";
  }
  return std::move(*value);
}

base::Status RedisStore::DeleteToken(std::string_view key) {
  if (auto n = client_->Del(RedisKey(key)); !n) {
    base::Log("Error deleting redis token:", n.error().message());
    return base::Fail(base::Error::Unavailable("session store unavailable"));
  }
  return {};
}

base::Status RedisStore::AddExpiring(std::string_view key, std::string_view value, std::chrono::seconds lifetime) {
  const std::string seconds = std::to_string(lifetime.count());
  if (auto reply = client_->Do({"SET", RedisKey(key), value, "EX", seconds}); !reply) {
    base::Log("Error saving redis token:", reply.error().message());
    return base::Fail(base::Error::Unavailable("session store unavailable"));
  }
  return {};
}

std::string RedisStore::Take(std::string_view key) {
  auto reply = client_->Do({"GETDEL", RedisKey(key)});
  if (!reply) {
    base::Log("Error getting token from redis store:", reply.error().message());
    return "";
  }
  return reply->type == redis::Reply::Type::kString ? std::move(reply->str) : std::string();
}

base::Status RedisStore::Ping() {
  if (auto st = client_->Ping(); !st) return base::Fail(base::Error::Unavailable("session store unavailable"));
  return {};
}

}  // namespace keyvane::session
