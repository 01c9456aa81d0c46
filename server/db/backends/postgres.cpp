// The PostgreSQL back end, built as the module libkeyvane-postgres.so (see
// server/db/remote_backend.h): SOCI's PostgreSQL back end and libpq are
// mapped only by a server that uses them.
#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>

#include <memory>

#include "server/db/remote_backend.h"

namespace {

bool IsDeadlock(const std::exception& e) {
  auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e);
  if (pg == nullptr) return false;
  std::string state = pg->sqlstate();
  return state == "40P01" || state == "40001";  // deadlock_detected, serialization_failure
}

// The manager asks only about sessions opened through this module's factory,
// so the cast is sound (SOCI exports no typeinfo to check it with).
int Socket(soci::details::session_backend* backend) {
  PGconn* conn = static_cast<soci::postgresql_session_backend*>(backend)->conn_;
  return conn ? PQsocket(conn) : -1;
}

std::string TrimLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool ParseOptions(const std::string& text, std::vector<std::pair<std::string, std::string>>& options,
                  std::string& error) {
  char* message = nullptr;
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> parsed(
      PQconninfoParse(text.c_str(), &message), PQconninfoFree);
  if (!parsed) {
    error = message ? TrimLine(message) : "out of memory";
    if (message) PQfreemem(message);
    return false;
  }
  for (PQconninfoOption* o = parsed.get(); o->keyword; ++o) {
    if (o->val) options.emplace_back(o->keyword, o->val);
  }
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const keyvane::db::RemoteBackend*
keyvane_postgres_backend() {
  static const keyvane::db::RemoteBackend backend{
      keyvane::db::kRemoteBackendVersion, soci::factory_postgresql(), IsDeadlock, Socket, ParseOptions};
  return &backend;
}
