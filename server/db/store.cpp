#include "server/db/store.h"

#include <soci/soci.h>

#include "server/db/internal.h"

namespace keyvane::db {

base::Status CreateTables(Manager& manager, std::span<const PerBackend> statements) {
  const enums::DbType type = manager.Type();
  return manager.WithConnection([&](soci::session& sql) -> base::Status {
    for (const PerBackend& statement : statements) {
      std::string_view text = statement.For(type);
      if (text.empty()) continue;
      internal::Timed(text, [&] { sql << text; });
    }
    return {};
  });
}

}  // namespace keyvane::db
