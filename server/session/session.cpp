#include "server/session/session.h"

#include "base/log.h"
#include "redis/client.h"
#include "redis/options.h"
#include "server/constants/constants.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::session {

void InitSession() {
  if (constants::REDIS_URL.empty()) {
    base::Log("Using in memory store to save sessions");
    SessionStoreObj.in_memory_store = std::make_shared<InMemoryStore>();
    SessionStoreObj.oauth_states = std::make_shared<InMemoryStateTable>();
    return;
  }
  base::Log("Using redis store to save sessions");
  auto options = redis::ParseURL(constants::REDIS_URL);
  if (!options) base::Fatal(1, "Error parsing redis url:", options.error().message());
  options->ca_file = constants::REDIS_CA_FILE;
  auto client = redis::Client::Create(*options);
  if (!client) base::Fatal(1, "Error connecting to redis server", client.error().message());
  if (auto st = (*client)->Ping(); !st) base::Fatal(1, "Error connecting to redis server", st.error().message());
  SessionStoreObj.redis_store = std::make_shared<RedisStore>(std::move(*client));
}

base::Status SetToken(std::string_view key, std::string_view value) {
  if (SessionStoreObj.redis_store) {
    base::Status st = SessionStoreObj.redis_store->AddToken(key, value);
    telemetry::SessionStoreOperation("set", st.has_value());
    if (!st) return st;
  } else {
    telemetry::SessionStoreOperation("set", true);
  }
  if (SessionStoreObj.in_memory_store) SessionStoreObj.in_memory_store->AddToken(key, value);
  return {};
}

std::string GetToken(std::string_view key) {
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

}  // namespace keyvane::session
