// Turning DATABASE_URL into the connection string the SOCI back end takes.
//
//   postgres   a libpq connection string in either of its forms, the URL
//              "postgres://user:pass@host:port/db?param=value" (also
//              "postgresql://") or "host=... port=... dbname=... user=...".
//              It is parsed by libpq itself and handed on as an equivalent
//              libpq URL, so every value survives intact.
//   mysql      "mysql://user:pass@host:port/db?param=value" (percent-escapes
//              decoded; parameters are the SOCI MySQL options such as charset,
//              sslca, unix_socket), or SOCI's native form
//              "db=... user=... password=... host=... port=...", passed on as
//              given.
//   sqlit      the database file's name (":memory:" and "file:" URIs included).
//
// A connect timeout of `connect_timeout` seconds (10 by default; and for the
// MySQL URL form the utf8mb4 character set) is added unless the string names one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "server/enum/enums.h"

namespace keyvane::db {

// The driver connection string for `url`; Invalid when it cannot be parsed.
base::Result<std::string> DriverConnectionString(enums::DbType type, std::string_view url,
                                                 int connect_timeout = 10);

// Whether the SQLite database `name` lives in memory, private to each
// connection (so a pool must hold a single connection).
bool IsPrivateMemoryDatabase(std::string_view name);

}  // namespace keyvane::db
