// The audit trail: one row of keyvane_audit_events per security event (a
// sign-in, a password change, an administrator's operation, ...), newest
// found first. Rows are only added, and deleted once past the retention.
//
// Thread safety: safe for concurrent use. Times are seconds since the Unix
// epoch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/db/db.h"

namespace keyvane::db {

struct AuditEvent {
  std::uint64_t id = 0;  // given by the database
  std::int64_t time = 0;
  std::string type;           // "user.signed_in", "admin.createWebhook", ...
  std::uint64_t user_id = 0;  // 0: no user (an unknown address, an administrator)
  std::string client_address;
  std::string user_agent;
  std::string session_id;
  std::string outcome = "success";  // "success" or "failure"
  std::string detail = "{}";        // a small JSON object; never a secret
};

// Which events to find; empty members match everything.
struct AuditFilter {
  std::uint64_t user_id = 0;
  std::string type;
  std::vector<std::string> types;  // any of these (at most 4)
  std::int64_t since = 0;          // time >= since
  std::int64_t until = 0;          // time <= until; 0: no bound
};

class AuditStore {
 public:
  explicit AuditStore(Manager& manager) : manager_(manager) {}

  base::Status CreateTables();

  // Adds `event` on `sql` (inside the transaction of the change it records).
  static void Insert(soci::session& sql, const AuditEvent& event);
  // Adds `event` on a connection of its own.
  base::Status Insert(const AuditEvent& event);

  // At most `limit` events matching `filter` with ids below `before_id` (0:
  // from the newest), newest first.
  base::Result<std::vector<AuditEvent>> Find(const AuditFilter& filter, int limit, std::uint64_t before_id);

  // Deletes the events older than `time`; gives how many went.
  base::Result<std::int64_t> DeleteBefore(std::int64_t time);

 private:
  Manager& manager_;
};

}  // namespace keyvane::db
