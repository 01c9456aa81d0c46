/*
 * Stores audit events in one table and reads them back in pages, through SOCI. Inserting and
 * deleting use fixed statements, while Find assembles its text from fixed pieces and binds the
 * filter's values by name. Apart from the Insert that takes a caller's session, the work runs on a
 * connection lent by the manager. To page through results, pass the last id received as before_id
 * of the next Find.
 */
#include "server/db/audit_store.h"

#include <soci/soci.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include "base/status_macros.h"
#include "server/db/internal.h"
#include "server/db/store.h"

namespace keyvane::db {
namespace {

using internal::Timed;

// The columns the three dialects share; the id column is left out because its auto-increment
// syntax differs in each.
#define KEYVANE_AUDIT_COLUMNS                                                                             \
  "time bigint NOT NULL, type varchar(64) NOT NULL, user_id bigint NOT NULL, client_address varchar(64) " \
  "NOT NULL, user_agent text NOT NULL, session_id varchar(64) NOT NULL, outcome varchar(16) NOT NULL, "   \
  "detail text NOT NULL"

// MySQL has no CREATE INDEX IF NOT EXISTS, so its indexes are part of the CREATE TABLE and the
// separate entries are marked not_on_mysql; a new index has to go in both places. The user and
// type indexes end in id, which suits Find's newest-first order within one user or type.
constexpr PerBackend kTables[] = {
    {.sqlite =
         "CREATE TABLE IF NOT EXISTS keyvane_audit_events (id integer PRIMARY KEY, " KEYVANE_AUDIT_COLUMNS
         ")",
     .postgres =
         "CREATE TABLE IF NOT EXISTS keyvane_audit_events (id bigserial PRIMARY KEY, " KEYVANE_AUDIT_COLUMNS
         ")",
     .mysql = "CREATE TABLE IF NOT EXISTS keyvane_audit_events (id bigint unsigned AUTO_INCREMENT PRIMARY "
              "KEY, " KEYVANE_AUDIT_COLUMNS ", INDEX idx_keyvane_audit_events_user (user_id, id), "
              "INDEX idx_keyvane_audit_events_type (type, id), INDEX idx_keyvane_audit_events_time (time))"},
    {.sqlite =
         "CREATE INDEX IF NOT EXISTS idx_keyvane_audit_events_user ON keyvane_audit_events (user_id, id)",
     .not_on_mysql = true},
    {.sqlite = "CREATE INDEX IF NOT EXISTS idx_keyvane_audit_events_type ON keyvane_audit_events (type, id)",
     .not_on_mysql = true},
    {.sqlite = "CREATE INDEX IF NOT EXISTS idx_keyvane_audit_events_time ON keyvane_audit_events (time)",
     .not_on_mysql = true},
};

#undef KEYVANE_AUDIT_COLUMNS

constexpr std::string_view kInsert =
    "INSERT INTO keyvane_audit_events (time, type, user_id, client_address, user_agent, session_id, outcome, "
    "detail) VALUES (:time, :type, :user_id, :client_address, :user_agent, :session_id, :outcome, :detail)";
constexpr std::string_view kDeleteBefore = "DELETE FROM keyvane_audit_events WHERE time < :time";
// Find's statement: this head, a fixed condition for each member of the
// filter that is set, then the tail. No text comes from the filter's values.
constexpr std::string_view kFindHead =
    "SELECT id, time, type, user_id, client_address, user_agent, session_id, outcome, detail FROM "
    "keyvane_audit_events WHERE id < :before";
constexpr std::string_view kFindTail = " ORDER BY id DESC LIMIT :limit";

}  // namespace

base::Status AuditStore::CreateTables() { return db::CreateTables(manager_, kTables); }

void AuditStore::Insert(soci::session& sql, const AuditEvent& event) {
  // soci::use keeps a reference, so the converted values need locals that live until the statement
  // runs, at the end of the full expression.
  long long time = event.time, user_id = static_cast<long long>(event.user_id);
  Timed(kInsert, [&] {
    sql << kInsert, soci::use(time, "time"), soci::use(event.type, "type"), soci::use(user_id, "user_id"),
        soci::use(event.client_address, "client_address"), soci::use(event.user_agent, "user_agent"),
        soci::use(event.session_id, "session_id"), soci::use(event.outcome, "outcome"),
        soci::use(event.detail, "detail");
  });
}

base::Status AuditStore::Insert(const AuditEvent& event) {
  return manager_.WithConnection([&](soci::session& sql) -> base::Status {
    Insert(sql, event);
    return {};
  });
}

base::Result<std::vector<AuditEvent>> AuditStore::Find(const AuditFilter& filter, int limit,
                                                       std::uint64_t before_id) {
  std::vector<AuditEvent> found;
  std::string text(kFindHead);
  if (filter.user_id != 0) text += " AND user_id = :user_id";
  if (!filter.type.empty()) text += " AND type = :type";
  static constexpr const char* kTypeNames[] = {":t0", ":t1", ":t2", ":t3"};
  // One count serves both the text and the binding below, so placeholders and bound values stay
  // equal in number. Two types give " AND type IN (:t0, :t1)"; an empty list adds nothing.
  const std::size_t types = std::min<std::size_t>(filter.types.size(), std::size(kTypeNames));
  for (std::size_t i = 0; i < types; ++i)
    text += std::string(i == 0 ? " AND type IN (" : ", ") + kTypeNames[i];
  if (types > 0) text += ")";
  if (filter.since != 0) text += " AND time >= :since";
  if (filter.until != 0) text += " AND time <= :until";
  text += kFindTail;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    // Drops the rows of an earlier attempt, should the callback be run more than once.
    found.clear();
    // With before_id 0 the bound becomes the largest long long, so the head's condition lets the
    // newest rows through and WHERE is always there for the AND parts to follow.
    long long before =
        before_id == 0 ? std::numeric_limits<long long>::max() : static_cast<long long>(before_id);
    long long user_id = static_cast<long long>(filter.user_id), since = filter.since, until = filter.until;
    int count = limit;
    Timed(text, [&] {
      AuditEvent row;
      long long id = 0, time = 0, uid = 0;
      soci::statement st(sql);
      // Results are matched by position, so these calls follow the column order of kFindHead.
      st.exchange(soci::into(id));
      st.exchange(soci::into(time));
      st.exchange(soci::into(row.type));
      st.exchange(soci::into(uid));
      st.exchange(soci::into(row.client_address));
      st.exchange(soci::into(row.user_agent));
      st.exchange(soci::into(row.session_id));
      st.exchange(soci::into(row.outcome));
      st.exchange(soci::into(row.detail));
      st.exchange(soci::use(before, "before"));
      // The conditions here repeat those that built the text: a value is bound exactly when its
      // placeholder is there.
      if (filter.user_id != 0) st.exchange(soci::use(user_id, "user_id"));
      if (!filter.type.empty()) st.exchange(soci::use(filter.type, "type"));
      // The + 1 skips the colon: ":t0" in the text is bound under the name "t0".
      for (std::size_t i = 0; i < types; ++i) st.exchange(soci::use(filter.types[i], kTypeNames[i] + 1));
      if (filter.since != 0) st.exchange(soci::use(since, "since"));
      if (filter.until != 0) st.exchange(soci::use(until, "until"));
      st.exchange(soci::use(count, "limit"));
      st.alloc();
      st.prepare(text);
      st.define_and_bind();
      // Executes without fetching, so the loop's first fetch delivers the first row.
      st.execute();
      while (st.fetch()) {
        row.id = static_cast<std::uint64_t>(id);
        row.time = time;
        row.user_id = static_cast<std::uint64_t>(uid);
        found.push_back(row);
      }
    });
    return {};
  }));
  return found;
}

base::Result<std::int64_t> AuditStore::DeleteBefore(std::int64_t time) {
  long long deleted = 0;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    long long at = time;
    Timed(kDeleteBefore, [&] {
      // A named statement, since the affected row count is read from it after it has run. The
      // comparison is strict: with time 1000, a row at 999 goes and one at 1000 stays.
      soci::statement st = (sql.prepare << kDeleteBefore, soci::use(at, "time"));
      st.execute(true);
      deleted = st.get_affected_rows();
    });
    return {};
  }));
  return deleted;
}

}  // namespace keyvane::db
