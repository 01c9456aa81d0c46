// The administrator's view of the users: pages of users and of verification
// requests, a user by id, the blocked flag, and deleting a user with every
// row that belongs to it.
//
// Pages are keyset pages: a page ends at the key of its last row (creation
// time and id, or address and id), and the next page starts after that key,
// so rows inserted or deleted between two pages neither repeat nor skip the
// rows that were there all along. No page reads the rows before it, so every
// page costs the same wherever it lies.
//
// Search compares the lower-cased address, first name and last name with the
// lower-cased query as a prefix, through an index on each (server/db/sql.h):
// the prefix is a range of keys, so no character of the query is special.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/db/db.h"
#include "server/db/store.h"

namespace keyvane::db {

enum class UserOrder { kCreated, kEmail };

// Where a page of users starts: after the row with this key.
struct UserCursor {
  std::int64_t created_at = 0;  // kCreated
  std::string email;            // kEmail
  std::uint64_t id = 0;
};

struct UserPageQuery {
  std::size_t limit = 100;
  UserOrder order = UserOrder::kCreated;
  std::optional<UserCursor> after;  // empty: the first page
  std::string prefix;               // lower case; empty: every user
};

struct UserPage {
  std::vector<User> users;
  bool has_next = false;
  std::int64_t total = 0;  // every user the prefix matches, on every page
};

// A page of users in `query.order`, the rows after `query.after`.
base::Result<UserPage> ListUsers(Manager& manager, const UserPageQuery& query);

struct VerificationPage {
  std::vector<VerificationRequest> requests;
  bool has_next = false;
  std::int64_t total = 0;
};

// A page of verification requests in id order, those with an id above `after_id`.
base::Result<VerificationPage> ListVerifications(Manager& manager, std::size_t limit, std::uint64_t after_id);

// The user with id `id`; "record not found" when none has it.
base::Result<User> GetUserById(Manager& manager, std::uint64_t id);

// Sets the blocked flag of user `id` (and its updated_at to `now`);
// "record not found" when no user has the id. `also` (given `user`, the user
// as it was read) goes in the same transaction.
base::Status SetBlocked(Manager& manager, const User& user, bool blocked, std::int64_t now,
                        const AlsoWrite& also = {});

// What deleting a user removes besides its row: one statement per table that
// holds rows of a user, bound with :user_id (or :email for the tables keyed
// by address). A feature with a table of per-user rows adds its line here.
struct UserRowsDelete {
  PerBackend statement;
  bool by_email = false;  // binds :email instead of :user_id
};
std::span<const UserRowsDelete> UserRowsDeletes();

// Deletes `user`'s rows (UserRowsDeletes) and then the user's row, all in one
// transaction: all of them or none, with `also`. "record not found" when
// the user's row was gone already (nothing is deleted then).
base::Status DeleteUser(Manager& manager, const User& user, const AlsoWrite& also = {});

}  // namespace keyvane::db
