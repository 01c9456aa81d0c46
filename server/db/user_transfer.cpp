/*
 * Carries users in and out of keyvane_users with soci statements run inside
 * Manager::WithConnection. Reading walks the ids upward a page at a time. Inserting checks an
 * address, writes the user and then writes a proof row that finds the user by that address, so
 * these steps must keep their order. The hash swap leaves the decision to the WHERE clause of a
 * single UPDATE. Results are gathered in variables outside the connection bodies and returned once
 * WithConnection has reported success.
 */
#include "server/db/user_transfer.h"

#include <soci/soci.h>

#include <string>

#include "server/db/internal.h"

namespace keyvane::db {
namespace {

// The columns stand in the order of the soci::into list in UsersAfter, so a change to one needs
// the other. COALESCE turns NULL into '' or 0, because soci throws when a NULL is fetched into a
// variable that has no indicator.
constexpr std::string_view kUsersAfter =
    "SELECT id, COALESCE(first_name, ''), COALESCE(last_name, ''), COALESCE(email, ''), "
    "COALESCE(password, ''), COALESCE(signup_method, ''), COALESCE(email_verified_at, 0), "
    "COALESCE(created_at, 0), COALESCE(updated_at, 0), COALESCE(image, '') FROM keyvane_users "
    "WHERE id > :after ORDER BY id LIMIT 1000";
static_assert(kUserPageSize == 1000, "the page size is written in kUsersAfter");

constexpr std::string_view kCountEmail = "SELECT COUNT(*) FROM keyvane_users WHERE email = :email";
constexpr std::string_view kInsertUser =
    "INSERT INTO keyvane_users (first_name, last_name, email, password, signup_method, email_verified_at, "
    "created_at, updated_at, image) VALUES (:first_name, :last_name, :email, :password, :signup_method, "
    ":email_verified_at, :created_at, :updated_at, :image)";
// The new row's proof, found by its address (the id is the database's).
constexpr std::string_view kInsertProof =
    "INSERT INTO keyvane_email_proofs (user_id, email, proven_at, source) SELECT id, :proof_email, "
    ":proven_at, :source FROM keyvane_users WHERE email = :email";
// The old hash in the WHERE clause makes the test and the write one step, so a password changed
// after the caller read it matches no row.
constexpr std::string_view kReplaceHash =
    "UPDATE keyvane_users SET password = :new_hash, updated_at = :now WHERE id = :id AND password = "
    ":old_hash";

}  // namespace

base::Result<std::vector<User>> UsersAfter(Manager& manager, std::uint64_t after_id) {
  std::vector<User> users;
  base::Status read = manager.WithConnection([&](soci::session& sql) -> base::Status {
    users.clear();  // a body run again after a lost connection starts over
    long long after = static_cast<long long>(after_id);
    long long id = 0, verified = 0, created = 0, updated = 0;
    std::string first, last, email, password, method, image;
    internal::Timed(kUsersAfter, [&] {
      // soci::into binds these locals once and each fetch overwrites them, so the loop below
      // copies them into a new User before it fetches again.
      soci::statement st =
          (sql.prepare << std::string(kUsersAfter), soci::use(after, "after"), soci::into(id),
           soci::into(first), soci::into(last), soci::into(email), soci::into(password), soci::into(method),
           soci::into(verified), soci::into(created), soci::into(updated), soci::into(image));
      st.execute();
      while (st.fetch()) {
        users.push_back(User{static_cast<std::uint64_t>(id), first, last, email, password, method, verified,
                             created, updated, image});
      }
    });
    return {};
  });
  if (!read) return base::Fail(read.error());
  return users;
}

base::Result<std::vector<bool>> InsertNewUsers(Manager& manager, std::span<const User> users,
                                               std::int64_t now) {
  std::vector<bool> inserted;
  base::Status written = manager.WithConnection(
      [&](soci::session& sql) -> base::Status {
        // One flag per input user, false until its inserts have run. Assigning here also clears
        // the flags left by an earlier run of the body.
        inserted.assign(users.size(), false);
        long long count = 0, verified = 0, created = 0, updated = 0, proven_at = 0;
        std::string first, last, email, password, method, image, proof_email, source;
        // The three statements are prepared once and bound to the locals above by reference, so
        // the loop first assigns the locals and then executes. `email` feeds all three.
        soci::statement exists =
            (sql.prepare << std::string(kCountEmail), soci::use(email, "email"), soci::into(count));
        soci::statement insert =
            (sql.prepare << std::string(kInsertUser), soci::use(first, "first_name"),
             soci::use(last, "last_name"), soci::use(email, "email"), soci::use(password, "password"),
             soci::use(method, "signup_method"), soci::use(verified, "email_verified_at"),
             soci::use(created, "created_at"), soci::use(updated, "updated_at"), soci::use(image, "image"));
        soci::statement proof =
            (sql.prepare << std::string(kInsertProof), soci::use(proof_email, "proof_email"),
             soci::use(proven_at, "proven_at"), soci::use(source, "source"), soci::use(email, "email"));
        for (std::size_t i = 0; i < users.size(); ++i) {
          const User& user = users[i];
          email = user.Email;
          // The count sees rows this transaction has already inserted, so a batch with the
          // addresses a, b, a gives true, true, false when none was stored before.
          internal::Timed(kCountEmail, [&] { exists.execute(true); });
          if (count > 0) continue;
          first = user.FirstName;
          last = user.LastName;
          password = user.Password;
          method = user.SignupMethod;
          image = user.Image;
          verified = user.EmailVerifiedAt;
          created = user.CreatedAt != 0 ? user.CreatedAt : now;
          updated = user.UpdatedAt != 0 ? user.UpdatedAt : now;
          internal::Timed(kInsertUser, [&] { insert.execute(true); });
          // The user's row keeps EmailVerifiedAt as given, while the proof takes it only when
          // positive: 1700000000 gives proven_at 1700000000 and source "import", 0 gives proven_at
          // 0. The proof row is written in both cases.
          proven_at = user.EmailVerifiedAt > 0 ? user.EmailVerifiedAt : 0;
          proof_email = proven_at > 0 ? user.Email : "";
          source = proven_at > 0 ? "import" : "";
          internal::Timed(kInsertProof, [&] { proof.execute(true); });
          inserted[i] = true;
        }
        return {};
      },
      Txn::kTransaction);
  if (!written) return base::Fail(written.error());
  return inserted;
}

base::Result<bool> ReplacePasswordHash(Manager& manager, std::uint64_t user_id, std::string_view old_hash,
                                       std::string_view new_hash, std::int64_t now) {
  bool changed = false;
  base::Status written = manager.WithConnection([&](soci::session& sql) -> base::Status {
    long long id = static_cast<long long>(user_id), at = now;
    std::string old_text(old_hash), new_text(new_hash);
    internal::Timed(kReplaceHash, [&] {
      soci::statement st = (sql.prepare << std::string(kReplaceHash), soci::use(new_text, "new_hash"),
                            soci::use(at, "now"), soci::use(id, "id"), soci::use(old_text, "old_hash"));
      st.execute(true);
      // No row matches when the id is unknown or when the stored hash is no longer the old one;
      // both come back as false.
      changed = st.get_affected_rows() > 0;
    });
    return {};
  });
  if (!written) return base::Fail(written.error());
  return changed;
}

}  // namespace keyvane::db
