// `keyvane users export [--output FILE]` and `keyvane users import FILE`:
// the users of the database named by the server's own settings, carried out
// to and in from the line format of user_lines.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/db/db.h"

namespace keyvane::cli {

// Writes a line per user to `out`, paging through the table by id (never
// more than a page in memory), and calls `progress` with the count written
// after each page. Returns the count.
base::Result<std::size_t> ExportUsers(db::Manager& manager, std::ostream& out,
                                      const std::function<void(std::size_t)>& progress = {});

struct ImportSummary {
  std::size_t imported = 0;  // new users
  std::size_t existing = 0;  // lines whose address a user holds already: left alone
  std::size_t refused = 0;   // lines refused, each reported
};

// Reads the lines of `in` (blank ones skipped) and inserts the users whose
// address is new, `batch` lines to a transaction. Each refused line is
// reported on `report` as "line N: <reason>". A second run over the same
// lines changes nothing (it counts them as existing). Fails, after what the
// earlier batches wrote, when the database does.
base::Result<ImportSummary> ImportUsers(db::Manager& manager, std::istream& in, std::ostream& report,
                                        std::int64_t now, std::size_t batch = 1000);

// The command line after "users" (as "export", "--output", "users.jsonl"),
// run against db::Mgr: the exit status. Usage errors give 2; an import with a
// refused line or a failed database gives 1.
int RunUsersCommand(const std::vector<std::string>& args);

}  // namespace keyvane::cli
