/*
 * Serves lists and changes of user accounts: pages through users and verification requests, looks
 * one user up by id, blocks or unblocks one, and deletes one with its rows in other tables. Each
 * operation runs inside Manager::WithConnection and fills variables outside the lambda, which
 * become the result once the status is good. The two lists page by cursor, not by offset, and add
 * a total that ignores the cursor. The two writes run in a transaction, check the affected row
 * count to learn whether the user existed, and only then run the caller's extra write on the same
 * session.
 */
#include "server/db/user_directory.h"

#include <soci/soci.h>

#include <string_view>

#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/db/internal.h"

namespace keyvane::db {
namespace {

using internal::Timed;

// Results are bound by position, so this order must stay in step with what internal::UserRow binds
// in Into. COALESCE turns NULL into '' or 0, which is how User represents an absent value.
#define KEYVANE_USER_COLUMNS                                                                             \
  "id, COALESCE(first_name, ''), COALESCE(last_name, ''), COALESCE(email, ''), COALESCE(password, ''), " \
  "COALESCE(signup_method, ''), COALESCE(email_verified_at, 0), COALESCE(created_at, 0), "               \
  "COALESCE(updated_at, 0), COALESCE(image, ''), COALESCE(blocked, 0)"
// The same rule holds here for internal::VerificationRow: a column added or moved must be added or
// moved there too.
#define KEYVANE_VERIFICATION_COLUMNS                                                                      \
  "id, COALESCE(token, ''), COALESCE(identifier, ''), COALESCE(expires_at, 0), COALESCE(created_at, 0), " \
  "COALESCE(updated_at, 0), COALESCE(email, ''), COALESCE(mail_status, 0)"

constexpr std::string_view kSelectUserById =
    "SELECT " KEYVANE_USER_COLUMNS " FROM keyvane_users WHERE id = :id";
constexpr std::string_view kSelectUsersFrom = "SELECT " KEYVANE_USER_COLUMNS " FROM keyvane_users";
constexpr std::string_view kSelectVerificationsPage =
    "SELECT " KEYVANE_VERIFICATION_COLUMNS
    " FROM keyvane_verification_requests WHERE id > :after ORDER BY id LIMIT :limit";
constexpr std::string_view kCountVerifications = "SELECT COUNT(*) FROM keyvane_verification_requests";
constexpr std::string_view kSetBlocked =
    "UPDATE keyvane_users SET blocked = :blocked, updated_at = :now WHERE id = :id";
constexpr std::string_view kDeleteUserRow = "DELETE FROM keyvane_users WHERE id = :user_id";

#undef KEYVANE_USER_COLUMNS
#undef KEYVANE_VERIFICATION_COLUMNS

// The rows of a user in the other tables.
constexpr UserRowsDelete kUserRowsDeletes[] = {
    {{"DELETE FROM keyvane_verification_requests WHERE email = :email"}, true},
    {{"DELETE FROM keyvane_email_proofs WHERE user_id = :user_id"}},
    // Second factors: an id used again must not inherit them.
    {{"DELETE FROM keyvane_recovery_codes WHERE user_id = :user_id"}},
    {{"DELETE FROM keyvane_totp_factors WHERE user_id = :user_id"}},
};

// The searched keys, as the indexes of sql.h hold them.
struct SearchKeys {
  // SQL text that gets spliced into statements, not bound, so only fixed literals belong here.
  std::string_view email, first_name, last_name;
};
// A back end can use an index on an expression only when the query repeats that expression, so
// these must agree with the index definitions. On PostgreSQL the "C" collation also makes
// comparison go byte by byte, which the upper bound kAfterEveryKey relies on.
SearchKeys KeysFor(enums::DbType type) {
  switch (type) {
    case enums::DbType::kPostgres:
      return {"(lower(email) COLLATE \"C\")", "(lower(first_name) COLLATE \"C\")",
              "(lower(last_name) COLLATE \"C\")"};
    case enums::DbType::kMysql: return {"email_key", "first_name_key", "last_name_key"};
    case enums::DbType::kSqlit: break;
  }
  return {"lower(email)", "lower(first_name)", "lower(last_name)"};
}

// Above every character a key can hold after the prefix: U+10FFFF, the last
// code point, whose UTF-8 bytes also sort after every other sequence.
constexpr std::string_view kAfterEveryKey = "\xF4\x8F\xBF\xBF";

// The statement text: fixed pieces chosen by the query's shape (never by its
// values, which are all bound).
std::string UsersWhere(enums::DbType type, bool search) {
  if (!search) return {};
  const SearchKeys keys = KeysFor(type);
  // The outer parentheses matter because the page query may append " AND " and a cursor condition.
  // AND binds tighter than OR, so without them the cursor would limit only the last_name
  // alternative.
  std::string where = " WHERE (";
  bool first = true;
  for (std::string_view key : {keys.email, keys.first_name, keys.last_name}) {
    if (!first) where += " OR ";
    first = false;
    where += "(";
    where += key;
    where += " >= :low AND ";
    where += key;
    where += " < :high)";
  }
  where += ")";
  return where;
}

// Which placeholders appear depends on the prefix, the cursor and the order; ListUsers has to bind
// exactly the same set.
std::string UsersPageText(enums::DbType type, const UserPageQuery& query) {
  const bool search = !query.prefix.empty();
  std::string text(kSelectUsersFrom);
  text += UsersWhere(type, search);
  // With a cursor of created_at 100 and id 7, a row at 100 with id 8 passes and so does one at 101
  // with id 3, while the row (100, 7) itself and everything before it stay out.
  if (query.after) {
    text += search ? " AND " : " WHERE ";
    // The expanded form of (key, id) > (:key, :id), which every back end
    // turns into one range of its index.
    text += query.order == UserOrder::kCreated
                ? "created_at >= :after_created AND (created_at > :after_created OR id > :after_id)"
                : "email >= :after_email AND (email > :after_email OR id > :after_id)";
  }
  // The id breaks ties between users created in the same second. The sort must match the cursor
  // condition above, or pages would skip or repeat rows.
  text += query.order == UserOrder::kCreated ? " ORDER BY created_at, id" : " ORDER BY email, id";
  text += " LIMIT :limit";
  return text;
}

base::Error NotFound() { return base::Error::NotFound(std::string(messages::kRecordNotFound)); }

}  // namespace

std::span<const UserRowsDelete> UserRowsDeletes() { return kUserRowsDeletes; }

base::Result<UserPage> ListUsers(Manager& manager, const UserPageQuery& query) {
  const enums::DbType type = manager.Type();
  const std::string text = UsersPageText(type, query);
  std::string count_text = "SELECT COUNT(*) FROM keyvane_users";
  count_text += UsersWhere(type, !query.prefix.empty());
  const std::string low = query.prefix;
  // Prefix "an" gives the range from "an" up to "an" followed by U+10FFFF: "an" and "anna" fall
  // inside, "ao" does not. The prefix is bound as given, so it must already be in the lower case
  // of the keys.
  const std::string high = query.prefix + std::string(kAfterEveryKey);
  UserPage page;
  base::Status status = manager.WithConnection([&](soci::session& sql) -> base::Status {
    // Starting empty keeps rows of an earlier run out of the page, should the lambda be run again.
    page = {};
    long long limit = static_cast<long long>(query.limit) + 1;  // one more: is there a next page?
    // soci::use binds by reference, so these copies live outside the timed lambda and outlast the
    // statement.
    long long after_created = query.after ? query.after->created_at : 0;
    long long after_id = query.after ? static_cast<long long>(query.after->id) : 0;
    std::string after_email = query.after ? query.after->email : std::string();
    Timed(text, [&] {
      internal::UserRow row;
      soci::statement st(sql);
      row.Into(st);
      if (!query.prefix.empty()) {
        st.exchange(soci::use(low, "low"));
        st.exchange(soci::use(high, "high"));
      }
      if (query.after) {
        if (query.order == UserOrder::kCreated) {
          st.exchange(soci::use(after_created, "after_created"));
        } else {
          st.exchange(soci::use(after_email, "after_email"));
        }
        st.exchange(soci::use(after_id, "after_id"));
      }
      st.exchange(soci::use(limit, "limit"));
      // The order is fixed: exchanges first, then alloc, prepare, define_and_bind and execute.
      // Plain execute() fetches no row, so the loop's first fetch() yields the first one; each row
      // is copied out before the next fetch overwrites the buffers.
      st.alloc();
      st.prepare(text);
      st.define_and_bind();
      st.execute();
      while (st.fetch()) page.users.push_back(row.ToUser());
    });
    // With a limit of 20 up to 21 rows arrive: 21 are cut to 20 and has_next is set, while exactly
    // 20 means this is the last page.
    if (page.users.size() > query.limit) {
      page.users.resize(query.limit);
      page.has_next = true;
    }
    // Counts with the search condition but without the cursor, so total covers the whole search on
    // whichever page is asked for.
    Timed(count_text, [&] {
      long long total = 0;
      if (query.prefix.empty()) {
        sql << count_text, soci::into(total);
      } else {
        sql << count_text, soci::use(low, "low"), soci::use(high, "high"), soci::into(total);
      }
      page.total = total;
    });
    return {};
  });
  if (!status) return base::Fail(status.error());
  return page;
}

// Pages by ascending id: the id of the last request returned is the after_id of the next call. As
// in ListUsers, one extra row is fetched to set has_next and then dropped.
base::Result<VerificationPage> ListVerifications(Manager& manager, std::size_t limit,
                                                 std::uint64_t after_id) {
  VerificationPage page;
  base::Status status = manager.WithConnection([&](soci::session& sql) -> base::Status {
    page = {};
    long long fetch = static_cast<long long>(limit) + 1;
    long long after = static_cast<long long>(after_id);
    Timed(kSelectVerificationsPage, [&] {
      internal::VerificationRow row;
      soci::statement st(sql);
      row.Into(st);
      st.exchange(soci::use(after, "after"));
      st.exchange(soci::use(fetch, "limit"));
      st.alloc();
      st.prepare(std::string(kSelectVerificationsPage));
      st.define_and_bind();
      st.execute();
      while (st.fetch()) page.requests.push_back(row.ToRequest());
    });
    if (page.requests.size() > limit) {
      page.requests.resize(limit);
      page.has_next = true;
    }
    Timed(kCountVerifications, [&] {
      long long total = 0;
      sql << kCountVerifications, soci::into(total);
      page.total = total;
    });
    return {};
  });
  if (!status) return base::Fail(status.error());
  return page;
}

// A missing row is not a failure inside the lambda; found carries it out, so that a database error
// and "record not found" stay distinct results.
base::Result<User> GetUserById(Manager& manager, std::uint64_t id) {
  User user;
  bool found = false;
  base::Status status = manager.WithConnection([&](soci::session& sql) -> base::Status {
    long long key = static_cast<long long>(id);
    found = Timed(kSelectUserById, [&] {
      internal::UserRow row;
      soci::statement st(sql);
      row.Into(st);
      st.exchange(soci::use(key, "id"));
      st.alloc();
      st.prepare(std::string(kSelectUserById));
      st.define_and_bind();
      // execute(true) also fetches the first row and returns false when there is none, so no fetch
      // loop is needed for a lookup by id.
      bool got = st.execute(true);
      if (got) user = row.ToUser();
      return got;
    });
    return {};
  });
  if (!status) return base::Fail(status.error());
  if (!found) return base::Fail(NotFound());
  return user;
}

// The flag and the write in also commit or roll back together. also may be empty; it receives user
// as the caller passed it, so its Blocked field does not reflect the update.
base::Status SetBlocked(Manager& manager, const User& user, bool blocked, std::int64_t now,
                        const AlsoWrite& also) {
  long long changed = 0;
  KV_RETURN_IF_ERROR(manager.WithConnection(
      [&](soci::session& sql) -> base::Status {
        long long key = static_cast<long long>(user.ID), flag = blocked ? 1 : 0, at = now;
        Timed(kSetBlocked, [&] {
          soci::statement st = (sql.prepare << kSetBlocked, soci::use(flag, "blocked"), soci::use(at, "now"),
                                soci::use(key, "id"));
          st.execute(true);
          changed = st.get_affected_rows();
        });
        // Checked before also runs, so no extra write is made for a user that was not updated.
        if (changed == 0) return base::Fail(NotFound());
        if (also) also(sql, user);
        return {};
      },
      Txn::kTransaction));
  return {};
}

// Removes the dependent rows first and the user row last, all in one transaction. Verification
// requests are matched by the email in the caller's record, which is not read again here, and the
// other tables by user id.
base::Status DeleteUser(Manager& manager, const User& user, const AlsoWrite& also) {
  const enums::DbType type = manager.Type();
  return manager.WithConnection(
      [&](soci::session& sql) -> base::Status {
        long long user_id = static_cast<long long>(user.ID);
        std::string email = user.Email;
        for (const UserRowsDelete& entry : kUserRowsDeletes) {
          const std::string_view text = entry.statement.For(type);
          if (text.empty()) continue;
          Timed(text, [&] {
            // Each statement names just one placeholder, so by_email must agree with the one in
            // its text.
            if (entry.by_email) {
              sql << text, soci::use(email, "email");
            } else {
              sql << text, soci::use(user_id, "user_id");
            }
          });
        }
        long long deleted = 0;
        Timed(kDeleteUserRow, [&] {
          soci::statement st = (sql.prepare << kDeleteUserRow, soci::use(user_id, "user_id"));
          st.execute(true);
          deleted = st.get_affected_rows();
        });
        // Nothing of a user that was gone already is deleted (the transaction rolls back).
        if (deleted == 0) return base::Fail(NotFound());
        // Comes last, when the user row is known to have existed and been deleted; user still
        // holds the caller's copy of the data.
        if (also) also(sql, user);
        return {};
      },
      Txn::kTransaction);
}

}  // namespace keyvane::db
