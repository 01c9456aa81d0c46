// The MySQL/MariaDB back end, built as the module libkeyvane-mysql.so (see
// server/db/remote_backend.h): SOCI's MySQL back end and libmariadb are
// mapped only by a server that uses them.
#include <soci/mysql/soci-mysql.h>

#include "server/db/remote_backend.h"

namespace {

bool IsDeadlock(const std::exception& e) {
  auto* my = dynamic_cast<const soci::mysql_soci_error*>(&e);
  return my != nullptr && my->err_num_ == 1213;  // ER_LOCK_DEADLOCK
}

// The manager asks only about sessions opened through this module's factory,
// so the cast is sound (SOCI exports no typeinfo to check it with).
int Socket(soci::details::session_backend* backend) {
  MYSQL* conn = static_cast<soci::mysql_session_backend*>(backend)->conn_;
  return conn ? static_cast<int>(mysql_get_socket(conn)) : -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const keyvane::db::RemoteBackend* keyvane_mysql_backend() {
  static const keyvane::db::RemoteBackend backend{keyvane::db::kRemoteBackendVersion, soci::factory_mysql(),
                                                  IsDeadlock, Socket, nullptr};
  return &backend;
}
