#include "server/db/store.h"

#include <soci/soci.h>

#include <chrono>
#include <thread>

#include "server/db/internal.h"

namespace keyvane::db {

base::Status CreateTables(Manager& manager, std::span<const PerBackend> statements) {
  const enums::DbType type = manager.Type();
  base::Status made;
  // Instances starting together race to make the tables: PostgreSQL fails
  // the loser of two CREATE ... IF NOT EXISTS at the same moment ("already
  // exists"). Once the winner has committed, the loser's second try finds
  // them.
  for (int attempt = 0; attempt < 3; ++attempt) {
    made = manager.WithConnection([&](soci::session& sql) -> base::Status {
      for (const PerBackend& statement : statements) {
        std::string_view text = statement.For(type);
        if (text.empty()) continue;
        internal::Timed(text, [&] { sql << text; });
      }
      return {};
    });
    if (made) return made;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt + 1)));
  }
  return made;
}

}  // namespace keyvane::db
