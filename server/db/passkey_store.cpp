/*
 * Keeps users' passkeys in a SQL table through SOCI, with SQL chosen per back end where the
 * dialects differ. Apart from table creation, the public functions run their SQL in a lambda
 * handed to WithConnection and bring the outcome out through captured locals. Writes go through
 * Changed, and the number of rows it reports becomes the answer, so conditions such as ownership
 * or an unchanged counter sit in the WHERE clause and need no read beforehand. Full rows come back
 * through Row, which receives the columns by position and turns them into a Passkey. The tables
 * must exist before the other calls.
 */
#include "server/db/passkey_store.h"

#include <soci/soci.h>

#include <optional>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/db/internal.h"
#include "server/db/store.h"

namespace keyvane::db {
namespace {

using internal::Timed;

// MySQL cannot put a key on an unbounded text column, so its keyed columns are varchar: 32
// characters hold the id, 64 a SHA-256 in hex. It also has no CREATE INDEX IF NOT EXISTS, which is
// why its user index is declared inside the table and the separate index statement is marked
// not_on_mysql.
constexpr PerBackend kTables[] = {
    {.sqlite = "CREATE TABLE IF NOT EXISTS keyvane_passkeys (id text PRIMARY KEY, user_id integer NOT NULL, "
               "credential_key text NOT NULL UNIQUE, credential_id text NOT NULL, public_key text NOT NULL, "
               "sign_count integer NOT NULL, transports text NOT NULL, name text NOT NULL, "
               "created_at integer NOT NULL, last_used_at integer NOT NULL, disabled_at integer NOT NULL)",
     .postgres =
         "CREATE TABLE IF NOT EXISTS keyvane_passkeys (id text PRIMARY KEY, user_id bigint NOT NULL, "
         "credential_key text NOT NULL UNIQUE, credential_id text NOT NULL, public_key text NOT NULL, "
         "sign_count bigint NOT NULL, transports text NOT NULL, name text NOT NULL, "
         "created_at bigint NOT NULL, last_used_at bigint NOT NULL, disabled_at bigint NOT NULL)",
     // Keys compared byte for byte: the default collation would match "AB" to "ab".
     .mysql = "CREATE TABLE IF NOT EXISTS keyvane_passkeys (id varchar(32) CHARACTER SET ascii COLLATE "
              "ascii_bin PRIMARY KEY, user_id bigint unsigned NOT NULL, credential_key varchar(64) CHARACTER "
              "SET ascii COLLATE ascii_bin NOT NULL UNIQUE, credential_id text NOT NULL, public_key text NOT "
              "NULL, sign_count bigint NOT NULL, transports text NOT NULL, name text NOT NULL, created_at "
              "bigint NOT NULL, last_used_at bigint NOT NULL, disabled_at bigint NOT NULL, "
              "INDEX idx_keyvane_passkeys_user (user_id)) DEFAULT CHARSET=utf8mb4"},
    {.sqlite = "CREATE INDEX IF NOT EXISTS idx_keyvane_passkeys_user ON keyvane_passkeys (user_id)",
     .not_on_mysql = true},
};

// The order here must match Row::Into, because SOCI fills results by position: swapping two names
// of the same type would mix up fields without an error. credential_key is left out, as it is
// derived from credential_id and serves the lookup alone.
#define KEYVANE_PASSKEY_COLUMNS                                                                      \
  "id, user_id, credential_id, public_key, sign_count, transports, name, created_at, last_used_at, " \
  "disabled_at"
// The two closing zeros are last_used_at and disabled_at: a new row starts unused and enabled,
// whatever the Passkey handed to AddPasskey holds in those fields.
#define KEYVANE_PASSKEY_INSERT                                                                        \
  "INTO keyvane_passkeys (id, user_id, credential_key, credential_id, public_key, sign_count, "       \
  "transports, name, created_at, last_used_at, disabled_at) VALUES (:id, :user_id, :credential_key, " \
  ":credential_id, :public_key, :sign_count, :transports, :name, :created_at, 0, 0)"

// With no conflict target named, a clash on either unique column, id or credential_key, is skipped
// and leaves zero rows changed instead of raising an error.
constexpr std::string_view kInsert = "INSERT " KEYVANE_PASSKEY_INSERT " ON CONFLICT DO NOTHING";
// Every value is bounded text or a number, so IGNORE can only skip the duplicate.
constexpr std::string_view kMysqlInsert = "INSERT IGNORE " KEYVANE_PASSKEY_INSERT;
// The id settles the order of passkeys created at the same time, so repeated listings agree.
constexpr std::string_view kSelectByUser =
    "SELECT " KEYVANE_PASSKEY_COLUMNS
    " FROM keyvane_passkeys WHERE user_id = :user_id ORDER BY created_at, id";
constexpr std::string_view kCountUsable =
    "SELECT COUNT(*) FROM keyvane_passkeys WHERE user_id = :user_id AND disabled_at = 0";
constexpr std::string_view kSelectOwners =
    "SELECT DISTINCT user_id FROM keyvane_passkeys WHERE disabled_at = 0 ORDER BY user_id";
constexpr std::string_view kSelectByCredential =
    "SELECT " KEYVANE_PASSKEY_COLUMNS " FROM keyvane_passkeys WHERE credential_key = :credential_key";
// Comparing and writing in one statement replaces a lock. With 5 stored, suppose two sign-ins both
// read 5 and prove 6 and 7: the first sets 6, then the second looks for sign_count = 5, matches no
// row and changes nothing.
constexpr std::string_view kRecordUse =
    "UPDATE keyvane_passkeys SET sign_count = :new_count, last_used_at = :now WHERE id = :id AND "
    "sign_count = :old_count AND disabled_at = 0";
// The disabled_at = 0 condition preserves the first time: disabled at 100, a second call at 200
// matches no row.
constexpr std::string_view kDisable =
    "UPDATE keyvane_passkeys SET disabled_at = :now WHERE id = :id AND disabled_at = 0";
constexpr std::string_view kRename =
    "UPDATE keyvane_passkeys SET name = :name WHERE id = :id AND user_id = :user_id";
constexpr std::string_view kDelete = "DELETE FROM keyvane_passkeys WHERE id = :id AND user_id = :user_id";
// This table is not among those that CreatePasskeyTables makes, so it has to exist already.
constexpr std::string_view kUserEmail = "SELECT email FROM keyvane_users WHERE id = :id";
constexpr std::string_view kDeleteUser = "DELETE FROM keyvane_passkeys WHERE user_id = :user_id";

#undef KEYVANE_PASSKEY_COLUMNS
#undef KEYVANE_PASSKEY_INSERT

// Hashes the raw bytes, not their base64url text. Storing and looking up must both use this
// function, or a stored passkey would not be found.
std::string CredentialKey(std::string_view credential_id) { return base::Sha256Hex(credential_id); }

// Gives "internal,usb" for {"internal", "usb"} and an empty string for an empty list. Items must
// hold no comma, since SplitTransports would read one back as two.
std::string JoinTransports(const std::vector<std::string>& transports) {
  std::string out;
  for (const std::string& t : transports) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

// Undoes JoinTransports. For "internal,usb" the comma is at 8, so "internal" is taken and 9
// characters dropped; "usb" has no comma, so substr takes the whole rest and the loop ends. Empty
// text gives an empty list, not a list with one empty item.
std::vector<std::string> SplitTransports(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The columns of a row as SOCI exchanges them.
struct Row {
  std::string id, credential_id, public_key, transports, name;
  // Numbers are exchanged as signed 64-bit values, wide enough for the whole 32-bit counter;
  // ToPasskey casts them back to the types of Passkey.
  long long user_id = 0, sign_count = 0, created_at = 0, last_used_at = 0, disabled_at = 0;

  // SOCI keeps references to these members and overwrites them on each fetch, so the Row must
  // outlive the statement. The callers declare it before the statement for that reason, and must
  // convert a row before fetching the next.
  void Into(soci::statement& st) {
    st.exchange(soci::into(id));
    st.exchange(soci::into(user_id));
    st.exchange(soci::into(credential_id));
    st.exchange(soci::into(public_key));
    st.exchange(soci::into(sign_count));
    st.exchange(soci::into(transports));
    st.exchange(soci::into(name));
    st.exchange(soci::into(created_at));
    st.exchange(soci::into(last_used_at));
    st.exchange(soci::into(disabled_at));
  }
  // Nothing when a stored value does not decode (a row written by hand).
  std::optional<Passkey> ToPasskey() const {
    auto credential = base::Base64UrlDecode(credential_id);
    auto key = base::Base64UrlDecode(public_key);
    // One undecodable value rejects the whole row, so callers do not get a passkey with a missing
    // ID or key.
    if (!credential || !key) return std::nullopt;
    return Passkey{id,
                   static_cast<std::uint64_t>(user_id),
                   std::move(*credential),
                   std::move(*key),
                   static_cast<std::uint32_t>(sign_count),
                   SplitTransports(transports),
                   name,
                   created_at,
                   last_used_at,
                   disabled_at};
  }
};

base::Error Corrupt() { return base::Error::Internal("keyvane_passkeys: a stored value does not decode"); }

// Runs a write of `text` with the values `bind` binds; gives the rows it changed.
template <class Bind>
long long Changed(soci::session& sql, std::string_view text, Bind&& bind) {
  long long changed = 0;
  Timed(text, [&] {
    soci::statement st(sql);
    // The values have to be registered before define_and_bind attaches them to the prepared
    // statement. SOCI holds them by reference, so what `bind` passes must live until execute
    // returns; the callers bind named locals or their own parameters, not temporaries.
    bind(st);
    st.alloc();
    st.prepare(std::string(text));
    st.define_and_bind();
    st.execute(true);
    // Whether a matched row that already held the new values counts here depends on the back end;
    // RenamePasskey has to allow for that.
    changed = st.get_affected_rows();
  });
  return changed;
}

}  // namespace

base::Status CreatePasskeyTables(Manager& manager) { return CreateTables(manager, kTables); }

base::Result<bool> AddPasskey(Manager& manager, const Passkey& passkey) {
  // The two statements differ in how they skip a duplicate; both report it as zero changed rows,
  // which becomes false below.
  const std::string_view text = manager.Type() == enums::DbType::kMysql ? kMysqlInsert : kInsert;
  const std::string key = CredentialKey(passkey.credential_id);
  const std::string credential_id = base::Base64UrlEncode(passkey.credential_id);
  const std::string public_key = base::Base64UrlEncode(passkey.public_key);
  const std::string transports = JoinTransports(passkey.transports);
  // Copies in the type SOCI binds, kept outside the lambda so that they outlive the statement.
  const long long user_id = static_cast<long long>(passkey.user_id), count = passkey.sign_count,
                  created_at = passkey.created_at;
  bool added = false;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    added = Changed(sql, text, [&](soci::statement& st) {
              st.exchange(soci::use(passkey.id, "id"));
              st.exchange(soci::use(user_id, "user_id"));
              st.exchange(soci::use(key, "credential_key"));
              st.exchange(soci::use(credential_id, "credential_id"));
              st.exchange(soci::use(public_key, "public_key"));
              st.exchange(soci::use(count, "sign_count"));
              st.exchange(soci::use(transports, "transports"));
              st.exchange(soci::use(passkey.name, "name"));
              st.exchange(soci::use(created_at, "created_at"));
            }) > 0;
    return {};
  }));
  return added;
}

base::Result<std::vector<Passkey>> ListPasskeys(Manager& manager, std::uint64_t user_id) {
  const long long user = static_cast<long long>(user_id);
  std::vector<Passkey> out;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    // Were the lambda run a second time, rows gathered by the first run would otherwise appear
    // twice.
    out.clear();
    bool corrupt = false;
    Timed(kSelectByUser, [&] {
      Row row;
      soci::statement st(sql);
      row.Into(st);
      st.exchange(soci::use(user, "user_id"));
      st.alloc();
      st.prepare(std::string(kSelectByUser));
      st.define_and_bind();
      // Executes without fetching, so that the loop's first fetch() delivers the first row. With
      // true, that row would already be loaded and the loop would overwrite it unread.
      st.execute(false);
      while (st.fetch()) {
        if (auto passkey = row.ToPasskey()) {
          out.push_back(std::move(*passkey));
        } else {
          corrupt = true;
        }
      }
    });
    // One row that does not decode fails the whole listing, so the caller does not mistake a
    // shortened list for a complete one.
    if (corrupt) return base::Fail(Corrupt());
    return {};
  }));
  return out;
}

base::Result<std::int64_t> CountUsablePasskeys(Manager& manager, std::uint64_t user_id) {
  const long long user = static_cast<long long>(user_id);
  long long count = 0;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    // COUNT(*) gives one row even when nothing matches, so a user without passkeys yields 0 and no
    // check for data is needed.
    Timed(kCountUsable, [&] { sql << kCountUsable, soci::into(count), soci::use(user, "user_id"); });
    return {};
  }));
  return static_cast<std::int64_t>(count);
}

base::Result<std::vector<std::uint64_t>> UsersWithUsablePasskeys(Manager& manager) {
  std::vector<std::uint64_t> out;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    out.clear();
    Timed(kSelectOwners, [&] {
      long long user = 0;
      // Duplicates and order are settled by the SQL: a user with three usable passkeys arrives
      // here once.
      soci::statement st = (sql.prepare << kSelectOwners, soci::into(user));
      st.execute(false);
      while (st.fetch()) out.push_back(static_cast<std::uint64_t>(user));
    });
    return {};
  }));
  return out;
}

base::Result<Passkey> FindPasskeyByCredential(Manager& manager, std::string_view credential_id) {
  const std::string key = CredentialKey(credential_id);
  std::optional<Passkey> found;
  bool corrupt = false;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    Timed(kSelectByCredential, [&] {
      Row row;
      soci::statement st(sql);
      row.Into(st);
      st.exchange(soci::use(key, "credential_key"));
      st.alloc();
      st.prepare(std::string(kSelectByCredential));
      st.define_and_bind();
      // True fetches the first row at once, and the unique credential_key means there is no
      // second. The result is false when nothing matched, which leaves both `found` and `corrupt`
      // untouched.
      if (st.execute(true)) {
        found = row.ToPasskey();
        corrupt = !found;
      }
    });
    return {};
  }));
  // Must come before the next check: a corrupt row leaves `found` empty too and would otherwise be
  // reported as not found.
  if (corrupt) return base::Fail(Corrupt());
  if (!found) return base::Fail(base::Error::NotFound(std::string(messages::kRecordNotFound)));
  return std::move(*found);
}

base::Result<bool> RecordPasskeyUse(Manager& manager, std::string_view id, std::uint32_t old_count,
                                    std::uint32_t new_count, std::int64_t now) {
  const std::string key(id);
  const long long from = old_count, to = new_count, at = now;
  bool changed = false;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    // False does not tell the reasons apart: the id may be unknown, the passkey disabled, or the
    // stored counter no longer old_count.
    changed = Changed(sql, kRecordUse, [&](soci::statement& st) {
                st.exchange(soci::use(to, "new_count"));
                st.exchange(soci::use(at, "now"));
                st.exchange(soci::use(key, "id"));
                st.exchange(soci::use(from, "old_count"));
              }) > 0;
    return {};
  }));
  return changed;
}

base::Result<bool> DisablePasskey(Manager& manager, std::string_view id, std::int64_t now) {
  const std::string key(id);
  const long long at = now;
  bool changed = false;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    // False covers an unknown id as well as a passkey disabled earlier. The owner is not part of
    // the condition, unlike in renaming and deleting.
    changed = Changed(sql, kDisable, [&](soci::statement& st) {
                st.exchange(soci::use(at, "now"));
                st.exchange(soci::use(key, "id"));
              }) > 0;
    return {};
  }));
  return changed;
}

base::Result<bool> RenamePasskey(Manager& manager, std::uint64_t user_id, std::string_view id,
                                 std::string_view name) {
  const std::string key(id), text(name);
  const long long user = static_cast<long long>(user_id);
  bool changed = false;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    changed = Changed(sql, kRename, [&](soci::statement& st) {
                st.exchange(soci::use(text, "name"));
                st.exchange(soci::use(key, "id"));
                st.exchange(soci::use(user, "user_id"));
              }) > 0;
    return {};
  }));
  // Elsewhere a matched row counts even if its name stays the same, so zero rows already means
  // there is no such passkey.
  if (changed || manager.Type() != enums::DbType::kMysql) return changed;
  // MySQL counts only rows whose values changed: the same name again is a
  // rename of an existing passkey too.
  KV_ASSIGN_OR_RETURN(const std::vector<Passkey> all, ListPasskeys(manager, user_id));
  // The list holds this user's passkeys alone, so comparing ids is enough and another user's
  // passkey still gives false. Because whole rows are read, one that does not decode makes the
  // rename return an error here.
  for (const Passkey& p : all) {
    if (p.id == id) return true;
  }
  return false;
}

base::Result<bool> DeletePasskey(Manager& manager, std::uint64_t user_id, std::string_view id) {
  const std::string key(id);
  const long long user = static_cast<long long>(user_id);
  bool changed = false;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    // A removed row counts on MySQL as well, so zero is conclusive and no second look is needed as
    // in RenamePasskey.
    changed = Changed(sql, kDelete, [&](soci::statement& st) {
                st.exchange(soci::use(key, "id"));
                st.exchange(soci::use(user, "user_id"));
              }) > 0;
    return {};
  }));
  return changed;
}

base::Result<std::string> UserEmailById(Manager& manager, std::uint64_t user_id) {
  const long long id = static_cast<long long>(user_id);
  std::optional<std::string> email;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    Timed(kUserEmail, [&] {
      std::string found;
      sql << kUserEmail, soci::into(found), soci::use(id, "id");
      // got_data tells a missing user from one whose stored address is empty: the optional is set
      // whenever a row came back.
      if (sql.got_data()) email = std::move(found);
    });
    return {};
  }));
  if (!email) return base::Fail(base::Error::NotFound(std::string(messages::kRecordNotFound)));
  return std::move(*email);
}

base::Result<std::int64_t> DeleteUserPasskeys(Manager& manager, std::uint64_t user_id) {
  const long long user = static_cast<long long>(user_id);
  long long deleted = 0;
  KV_RETURN_IF_ERROR(manager.WithConnection([&](soci::session& sql) -> base::Status {
    // Disabled passkeys are deleted and counted too, and a user without passkeys gives 0, not an
    // error.
    deleted =
        Changed(sql, kDeleteUser, [&](soci::statement& st) { st.exchange(soci::use(user, "user_id")); });
    return {};
  }));
  return static_cast<std::int64_t>(deleted);
}

}  // namespace keyvane::db
