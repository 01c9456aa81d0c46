#include "server/db/db.h"

#include "base/log.h"
#include "server/constants/constants.h"

namespace keyvane::db {

void InitDB(std::size_t pool_size) {
  base::Result<std::unique_ptr<Manager>> manager =
      OpenDatabase(constants::DATABASE_TYPE, constants::DATABASE_URL, pool_size,
                   std::chrono::seconds(constants::DATABASE_STATEMENT_TIMEOUT_SECONDS));
  if (!manager) base::Fatal(1, "Failed to init db:" + manager.error().message());
  Mgr = std::move(*manager);
}

}  // namespace keyvane::db
