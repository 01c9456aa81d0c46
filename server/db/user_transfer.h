// Users carried in and out in bulk (the `keyvane users export` and `import`
// commands), and the swap of a stored hash of another system for ours at the
// sign-in that proved the password. Every operation goes through
// Manager::WithConnection: the pool, the statement deadline and the
// diagnostics of the other operations come with it. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/db/db.h"
#include "server/db/user.h"

namespace keyvane::db {

// The rows one UsersAfter call reads at most.
inline constexpr std::size_t kUserPageSize = 1000;

// Up to kUserPageSize users whose id is above `after_id`, in id order; empty
// past the last. Paging by id reads each row once however large the table.
base::Result<std::vector<User>> UsersAfter(Manager& manager, std::uint64_t after_id);

// Inserts each user whose email no row holds, all in one transaction (all of
// the batch or nothing), and says for each whether it was inserted (false:
// its address was taken, by an earlier row or an earlier user of the batch;
// that row stays as it was). Each record is stored as given, ID aside (the
// database assigns it; created_at and updated_at 0 become now). An inserted
// user also gets its address's proof: proven at EmailVerifiedAt (source
// "import") when it is set, otherwise one that proves nothing, so that a
// sign-up cannot take the account over (see Manager::MarkEstablished).
base::Result<std::vector<bool>> InsertNewUsers(Manager& manager, std::span<const User> users,
                                               std::int64_t now);

// Replaces the stored hash of user `user_id` by `new_hash` (updated_at
// `now`), but only while it is still `old_hash`: a password changed meanwhile
// stays. Says whether the row was changed.
base::Result<bool> ReplacePasswordHash(Manager& manager, std::uint64_t user_id, std::string_view old_hash,
                                       std::string_view new_hash, std::int64_t now);

}  // namespace keyvane::db
