// What the stores of the other tables (factors, OAuth clients, audit events,
// ...) share. Such a store is a file pair server/db/<name>_store.{h,cpp}: its
// SQL sits beside it, every value a bound parameter (":name"), and it reaches
// the database through Manager::WithConnection. Its tables are made at
// start-up by CreateTables, after InitDB.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "server/db/db.h"
#include "server/enum/enums.h"

namespace keyvane::db {

// One statement's text on each back end. `postgres` and `mysql` fall back to
// `sqlite` when empty (most statements are the same text everywhere). A
// statement with `not_on_mysql` is skipped there: MySQL has no CREATE INDEX
// IF NOT EXISTS, so its tables name their indexes inside CREATE TABLE.
struct PerBackend {
  std::string_view sqlite;
  std::string_view postgres = {};
  std::string_view mysql = {};
  bool not_on_mysql = false;

  // Empty when the statement does not run on `type`.
  std::string_view For(enums::DbType type) const {
    if (type == enums::DbType::kMysql && not_on_mysql) return {};
    if (type == enums::DbType::kPostgres && !postgres.empty()) return postgres;
    if (type == enums::DbType::kMysql && !mysql.empty()) return mysql;
    return sqlite;
  }
};

// Runs each statement (CREATE TABLE / INDEX ... IF NOT EXISTS) in order on
// one connection. Existing tables and rows are left as they are. A failure
// (another instance making the same tables at the same moment) runs them all
// again, up to three times.
base::Status CreateTables(Manager& manager, std::span<const PerBackend> statements);

}  // namespace keyvane::db
