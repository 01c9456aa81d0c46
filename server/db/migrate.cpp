// Bringing the tables up to the layout of sql.h (keyvane_signing_keys is only
// created when missing). The migration only adds:
// missing tables, missing columns (at the end of the table), the unique
// constraint on email, the token index and the users' paging and search
// indexes (with MySQL's generated columns behind them). Existing columns keep their types,
// except a MySQL varchar token column of an older layout, which is widened to
// hold the tokens, and MySQL email columns of a case- or accent-insensitive
// collation, which are made binary; every row stays, so running it again on an
// up-to-date database changes nothing.
#include <soci/soci.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/db/internal.h"
#include "server/db/sql.h"

namespace keyvane::db::internal {
namespace {

struct TableState {
  std::vector<std::string> columns;                         // empty: no such table
  std::map<std::string, std::vector<std::string>> indexes;  // index name -> its columns
  std::set<std::string> unique_indexes;
};

TableState ReadTable(soci::session& sql, const sql::Schema& schema, std::string_view table) {
  TableState state;
  std::string name(table);
  Timed(schema.select_columns, [&] {
    std::string column;
    soci::statement st = (sql.prepare << schema.select_columns, soci::use(name, "table"), soci::into(column));
    st.execute();
    while (st.fetch()) state.columns.push_back(column);
  });
  Timed(schema.select_indexes, [&] {
    std::string index, column;
    int unique = 0;
    // An index on an expression has no column name (SQLite gives NULL).
    soci::indicator column_ind = soci::i_ok;
    soci::statement st = (sql.prepare << schema.select_indexes, soci::use(name, "table"), soci::into(index),
                          soci::into(column, column_ind), soci::into(unique));
    st.execute();
    while (st.fetch()) {
      state.indexes[index].push_back(column_ind == soci::i_ok ? column : std::string());
      if (unique) state.unique_indexes.insert(index);
    }
  });
  return state;
}

// Whether the token column is of an older, too narrow type (MySQL only).
bool TokenIsNarrow(soci::session& sql, const sql::Schema& schema) {
  if (schema.select_narrow_token.empty()) return false;
  return Timed(schema.select_narrow_token, [&] {
    std::string column;
    soci::statement st = (sql.prepare << schema.select_narrow_token, soci::into(column));
    return st.execute(true);
  });
}

void Step(soci::session& sql, std::string_view statement);

// The binary collation this server has, the first of the schema's list (MySQL only).
std::string_view BinaryCollation(soci::session& sql, const sql::Schema& schema) {
  for (std::string_view candidate : schema.binary_collations) {
    std::string name(candidate), found;
    bool exists = Timed(schema.select_collation, [&] {
      soci::statement st =
          (sql.prepare << schema.select_collation, soci::use(name, "name"), soci::into(found));
      return st.execute(true);
    });
    if (exists) return candidate;
  }
  return {};
}

// Makes the email columns whose collation is not `collation` binary (MySQL only).
void MakeEmailsBinary(soci::session& sql, const sql::Schema& schema) {
  if (schema.select_email_collations.empty()) return;
  const std::string_view collation = BinaryCollation(sql, schema);
  if (collation.empty()) return;
  std::vector<std::string> tables;
  Timed(schema.select_email_collations, [&] {
    std::string table, current;
    soci::indicator current_ind = soci::i_ok;
    soci::statement st =
        (sql.prepare << schema.select_email_collations, soci::into(table), soci::into(current, current_ind));
    st.execute();
    while (st.fetch()) {
      if (current_ind != soci::i_ok || current != collation) tables.push_back(table);
    }
  });
  for (const std::string& table : tables) {
    // The collation's name comes from the schema's fixed list, never from input.
    std::string statement(table == sql::kUsersTable ? schema.make_users_email_binary
                                                    : schema.make_verification_email_binary);
    statement += collation;
    Step(sql, statement);
  }
}

bool HasColumn(const TableState& state, std::string_view column) {
  for (const std::string& c : state.columns) {
    if (c == column) return true;
  }
  return false;
}

bool HasUniqueEmail(const TableState& state) {
  for (const std::string& index : state.unique_indexes) {
    const std::vector<std::string>& columns = state.indexes.at(index);
    if (columns.size() == 1 && columns[0] == "email") return true;
  }
  return false;
}

// Runs one DDL statement; a failure is reported (by Timed) and swallowed so
// that the remaining steps still run.
void Step(soci::session& sql, std::string_view statement) {
  try {
    Timed(statement, [&] { sql << statement; });
  } catch (const std::exception&) {}
}

void MigrateTable(soci::session& sql, const sql::Schema& schema, std::string_view table,
                  std::string_view create, std::span<const sql::Column> columns,
                  std::string_view add_email_unique) {
  TableState state = ReadTable(sql, schema, table);
  if (state.columns.empty()) {
    Step(sql, create);
    return;
  }
  bool added = false;
  for (const sql::Column& column : columns) {
    if (HasColumn(state, column.name)) continue;
    Step(sql, column.add);
    added = true;
  }
  // An added email column carries its unique constraint, except on SQLite.
  if (added) state = ReadTable(sql, schema, table);
  if (!HasUniqueEmail(state)) Step(sql, add_email_unique);
}

}  // namespace

void Migrate(soci::session& sql, enums::DbType type, bool verified_rows_proven) {
  const sql::Schema& schema = sql::SchemaFor(type);
  try {
    MigrateTable(sql, schema, sql::kUsersTable, schema.create_users, schema.user_columns,
                 schema.add_users_email_unique);
    MigrateTable(sql, schema, sql::kVerificationTable, schema.create_verification_requests,
                 schema.verification_columns, schema.add_verification_email_unique);
    // Keyvane's own table of proven addresses; the pending address changes
    // of an older database are marked once, as it is made, and where
    // addresses are verified by mail, its verified accounts count as proven
    // (so that a first provider sign-in keeps their passwords).
    if (ReadTable(sql, schema, sql::kProofsTable).columns.empty()) {
      Step(sql, schema.create_email_proofs);
      Step(sql, schema.mark_pending_changes);
      if (verified_rows_proven) Step(sql, schema.mark_verified_before);
    }
    MakeEmailsBinary(sql, schema);
    TableState requests = ReadTable(sql, schema, sql::kVerificationTable);
    if (TokenIsNarrow(sql, schema)) {
      if (requests.indexes.contains(std::string(sql::kTokenIndex))) Step(sql, schema.drop_token_index);
      Step(sql, schema.widen_token);
      requests = ReadTable(sql, schema, sql::kVerificationTable);
    }
    if (!requests.indexes.contains(std::string(sql::kTokenIndex))) Step(sql, schema.create_token_index);
    if (ReadTable(sql, schema, sql::kSigningKeysTable).columns.empty()) Step(sql, schema.create_signing_keys);
    // Paging and search: the generated columns (MySQL), then the indexes.
    TableState users = ReadTable(sql, schema, sql::kUsersTable);
    bool added = false;
    for (const sql::Column& column : schema.search_columns) {
      if (HasColumn(users, column.name)) continue;
      Step(sql, column.add);
      added = true;
    }
    if (added) users = ReadTable(sql, schema, sql::kUsersTable);
    for (const sql::Column& index : schema.user_indexes) {
      if (!users.indexes.contains(std::string(index.name))) Step(sql, index.add);
    }
  } catch (const std::exception&) {
    // A catalog read failed (already reported); the migration stops here.
  }
}

}  // namespace keyvane::db::internal
