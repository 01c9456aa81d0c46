// The PostgreSQL and MySQL back ends as modules loaded when used.
//
// The keyvane binary links SOCI's core and its SQLite back end only. Each
// remote back end lives in a shared module of its own, which links SOCI's back
// end and the database's client library (libpq, libmariadb) and exports one C
// entry point returning a RemoteBackend:
//
//   postgres   libkeyvane-postgres.so   keyvane_postgres_backend()
//   mysql      libkeyvane-mysql.so      keyvane_mysql_backend()
//
// A SQLite deployment thus never maps those client libraries (nor the TLS,
// Kerberos and LDAP libraries they pull in). LoadRemoteBackend finds the table:
//   1. already in the process, when the module is linked into the executable
//      (the unit tests link them: their binaries live elsewhere in the build);
//   2. otherwise by dlopen'ing the module from the directory of the running
//      executable (the build tree: the modules are built beside keyvane), then
//      from <that directory>/../lib/keyvane (the installed layout,
//      /usr/local/bin/keyvane and /usr/local/lib/keyvane/).
// A module is loaded once and stays loaded for the life of the process.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/enum/enums.h"

namespace soci {
class backend_factory;
namespace details {
class session_backend;
}
}  // namespace soci

namespace keyvane::db {

// Changed whenever RemoteBackend changes, so a module left over from another
// build is refused rather than called through the wrong layout.
inline constexpr std::uint32_t kRemoteBackendVersion = 1;

// What the manager needs from a remote back end; the back end's own types
// (its exception and session classes, the client library's handles) stay
// inside the module.
struct RemoteBackend {
  std::uint32_t version;  // kRemoteBackendVersion of the module's build
  const soci::backend_factory* factory;
  // Whether `error`, thrown by a statement, made the connection a deadlock
  // (or serialisation) victim, after which the statement may run again.
  bool (*is_deadlock)(const std::exception& error);
  // The socket of an open connection of this back end, -1 when it has none.
  int (*socket)(soci::details::session_backend* backend);
  // PostgreSQL only (nullptr for MySQL): splits a libpq connection string of
  // either form into its (keyword, value) options. False with `error` set
  // when libpq refuses it.
  bool (*parse_options)(const std::string& text, std::vector<std::pair<std::string, std::string>>& options,
                        std::string& error);
};

// The back end of `type` (postgres or mysql), loaded on the first call.
// Unavailable, naming the module's file and the loader's reason, when it
// cannot be found or loaded; Invalid for sqlit, which is linked in.
base::Result<const RemoteBackend*> LoadRemoteBackend(enums::DbType type);

}  // namespace keyvane::db

extern "C" {
const keyvane::db::RemoteBackend* keyvane_postgres_backend();
const keyvane::db::RemoteBackend* keyvane_mysql_backend();
}
