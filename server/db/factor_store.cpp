/*
 * Reads and writes the second-factor tables through SOCI. Each public method converts its
 * arguments to the signed 64-bit values the columns hold, then hands WithConnection a body that
 * runs one or more of the statements below. The bodies run them through Timed, directly or by way
 * of Change and Count, so failures and slow runs are reported under the statement's text. A failed
 * statement leaves the body as an exception, which WithConnection turns into the returned error
 * after undoing any transaction. WithConnection may run a body again after a deadlock or a lost
 * connection, so results kept outside the body have to be set afresh on each run.
 */
#include "server/db/factor_store.h"

#include <soci/soci.h>

#include <string_view>

#include "base/status_macros.h"
#include "server/db/internal.h"

namespace keyvane::db {

namespace {

// last_step is -1 until a code is accepted.
constexpr PerBackend kTables[] = {
    {.sqlite = "CREATE TABLE IF NOT EXISTS keyvane_totp_factors (user_id bigint PRIMARY KEY, "
               "secret text NOT NULL, confirmed_at bigint NOT NULL, last_step bigint NOT NULL, "
               "created_at bigint NOT NULL)"},
    {.sqlite = "CREATE TABLE IF NOT EXISTS keyvane_recovery_codes (user_id bigint NOT NULL, "
               "code_hash varchar(64) NOT NULL, PRIMARY KEY (user_id, code_hash))"},
};

// Gives 0 or 1, since user_id is the table's primary key.
constexpr std::string_view kHasConfirmed =
    "SELECT COUNT(*) FROM keyvane_totp_factors WHERE user_id = :user_id AND confirmed_at > 0";
// The confirmed_at = 0 condition keeps this from ever removing a confirmed factor.
constexpr std::string_view kDeletePending =
    "DELETE FROM keyvane_totp_factors WHERE user_id = :user_id AND confirmed_at = 0";
// The zero marks the factor as pending. The -1 lies below every real step, step 0 included, and
// GetTotp turns it into an empty LastStep.
constexpr std::string_view kInsertFactor =
    "INSERT INTO keyvane_totp_factors (user_id, secret, confirmed_at, last_step, created_at) "
    "VALUES (:user_id, :secret, 0, -1, :created_at)";
constexpr std::string_view kSelectFactor =
    "SELECT secret, confirmed_at, last_step, created_at FROM keyvane_totp_factors WHERE user_id = :user_id";
// Works once per factor: the first run makes confirmed_at nonzero, so a second one matches no row.
// This needs :now to be above 0, because 0 is the pending mark.
constexpr std::string_view kConfirm =
    "UPDATE keyvane_totp_factors SET confirmed_at = :now, last_step = :step "
    "WHERE user_id = :user_id AND confirmed_at = 0";
constexpr std::string_view kDeleteCodes = "DELETE FROM keyvane_recovery_codes WHERE user_id = :user_id";
constexpr std::string_view kInsertCode =
    "INSERT INTO keyvane_recovery_codes (user_id, code_hash) VALUES (:user_id, :code_hash)";
// The comparison and the write are one statement, so two calls with the same step cannot both
// change the row. With last_step at 100, step 101 changes one row, while 100 or 99 changes none.
constexpr std::string_view kAdvance =
    "UPDATE keyvane_totp_factors SET last_step = :step "
    "WHERE user_id = :user_id AND confirmed_at > 0 AND last_step < :step";
constexpr std::string_view kUseCode =
    "DELETE FROM keyvane_recovery_codes WHERE user_id = :user_id AND code_hash = :code_hash";
constexpr std::string_view kCountCodes =
    "SELECT COUNT(*) FROM keyvane_recovery_codes WHERE user_id = :user_id";
constexpr std::string_view kDeleteFactor = "DELETE FROM keyvane_totp_factors WHERE user_id = :user_id";
constexpr std::string_view kConfirmedUsers =
    "SELECT user_id FROM keyvane_totp_factors WHERE confirmed_at > 0 ORDER BY user_id";
constexpr std::string_view kEmailOfUser = "SELECT email FROM keyvane_users WHERE id = :user_id";
constexpr std::string_view kCountFactors = "SELECT COUNT(*) FROM keyvane_totp_factors";

// Runs `text` with the bound values and gives the rows it changed.
template <class... Use>
long long Change(soci::session& sql, std::string_view text, Use&&... uses) {
  // Timed passes the lambda's value through, so the row count comes back from here.
  return internal::Timed(text, [&] {
    soci::statement st(sql);
    (st.exchange(std::forward<Use>(uses)), ...);
    st.alloc();
    st.prepare(std::string(text));
    st.define_and_bind();
    // The argument true makes this run exchange the bound values.
    st.execute(true);
    return static_cast<long long>(st.get_affected_rows());
  });
}

// A COUNT query yields a row even when nothing matches, so no match gives 0 and needs no got_data
// check.
long long Count(soci::session& sql, std::string_view text, long long user_id) {
  long long n = 0;
  internal::Timed(text, [&] { sql << text, soci::use(user_id, "user_id"), soci::into(n); });
  return n;
}

}  // namespace

std::span<const PerBackend> FactorTables() { return kTables; }

base::Result<bool> FactorStore::PutPendingTotp(std::uint64_t user_id, const std::string& sealed_secret,
                                               std::int64_t now) {
  const long long id = static_cast<long long>(user_id);
  const long long created = now;
  bool stored = false;
  KV_RETURN_IF_ERROR(manager_.WithConnection(
      [&](soci::session& sql) -> base::Status {
        stored = false;
        // An empty Status is a success: the transaction commits without a write and the caller
        // gets false.
        if (Count(sql, kHasConfirmed, id) > 0) return {};
        // The old pending row has to go before the insert, because the primary key allows one
        // factor per user.
        Change(sql, kDeletePending, soci::use(id, "user_id"));
        Change(sql, kInsertFactor, soci::use(id, "user_id"), soci::use(sealed_secret, "secret"),
               soci::use(created, "created_at"));
        stored = true;
        return {};
      },
      Txn::kTransaction));
  return stored;
}

base::Result<std::optional<TotpFactor>> FactorStore::GetTotp(std::uint64_t user_id) {
  const long long id = static_cast<long long>(user_id);
  std::optional<TotpFactor> found;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    std::string secret;
    long long confirmed = 0, last = -1, created = 0;
    soci::indicator got = soci::i_null;
    internal::Timed(kSelectFactor, [&] {
      sql << kSelectFactor, soci::use(id, "user_id"), soci::into(secret, got), soci::into(confirmed),
          soci::into(last), soci::into(created);
    });
    found.reset();
    // No row is a normal answer, returned as nullopt and not as an error.
    if (!sql.got_data()) return {};
    TotpFactor& factor = found.emplace();
    factor.UserID = user_id;
    factor.Secret = std::move(secret);
    factor.ConfirmedAt = confirmed;
    if (last >= 0) factor.LastStep = static_cast<std::uint64_t>(last);
    factor.CreatedAt = created;
    return {};
  }));
  return found;
}

base::Result<bool> FactorStore::ConfirmTotp(std::uint64_t user_id, std::uint64_t step,
                                            const std::vector<std::string>& code_hashes, std::int64_t now) {
  const long long id = static_cast<long long>(user_id);
  const long long at = now;
  const long long last = static_cast<long long>(step);
  bool confirmed = false;
  base::Status status = manager_.WithConnection(
      [&](soci::session& sql) -> base::Status {
        // The update comes first and decides the rest: when it changes no row, the existing
        // recovery codes stay untouched.
        confirmed = Change(sql, kConfirm, soci::use(at, "now"), soci::use(last, "step"),
                           soci::use(id, "user_id")) == 1;
        if (!confirmed) return {};
        Change(sql, kDeleteCodes, soci::use(id, "user_id"));
        // An empty list leaves the user with no codes. A hash given twice breaks the table's
        // primary key, and the failed insert undoes the confirmation as well.
        for (const std::string& hash : code_hashes) {
          Change(sql, kInsertCode, soci::use(id, "user_id"), soci::use(hash, "code_hash"));
        }
        return {};
      },
      Txn::kTransaction);
  // Checked before `confirmed` is used, since a failed COMMIT can leave it true although nothing
  // was stored.
  KV_RETURN_IF_ERROR(status);
  return confirmed;
}

base::Result<bool> FactorStore::AdvanceTotpStep(std::uint64_t user_id, std::uint64_t step) {
  const long long id = static_cast<long long>(user_id);
  const long long next = static_cast<long long>(step);
  long long changed = 0;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    changed = Change(sql, kAdvance, soci::use(next, "step"), soci::use(id, "user_id"));
    return {};
  }));
  return changed == 1;
}

// Deleting the row is what uses up the code, so a second call with the same hash finds nothing and
// returns false. The factor itself is not consulted.
base::Result<bool> FactorStore::UseRecoveryCode(std::uint64_t user_id, const std::string& code_hash) {
  const long long id = static_cast<long long>(user_id);
  long long changed = 0;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    changed = Change(sql, kUseCode, soci::use(id, "user_id"), soci::use(code_hash, "code_hash"));
    return {};
  }));
  return changed == 1;
}

base::Result<std::int64_t> FactorStore::RecoveryCodesLeft(std::uint64_t user_id) {
  long long n = 0;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    n = Count(sql, kCountCodes, static_cast<long long>(user_id));
    return {};
  }));
  return n;
}

base::Result<bool> FactorStore::DeleteFactors(std::uint64_t user_id) {
  const long long id = static_cast<long long>(user_id);
  bool had_confirmed = false;
  KV_RETURN_IF_ERROR(manager_.WithConnection(
      [&](soci::session& sql) -> base::Status {
        // Counted before the deletes, which remove the row it looks for. A user with only a
        // pending factor gets false, though that factor is deleted too.
        had_confirmed = Count(sql, kHasConfirmed, id) > 0;
        Change(sql, kDeleteCodes, soci::use(id, "user_id"));
        Change(sql, kDeleteFactor, soci::use(id, "user_id"));
        return {};
      },
      Txn::kTransaction));
  return had_confirmed;
}

base::Result<bool> FactorStore::HasConfirmedTotp(std::uint64_t user_id) {
  long long n = 0;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    n = Count(sql, kHasConfirmed, static_cast<long long>(user_id));
    return {};
  }));
  return n > 0;
}

base::Result<std::vector<std::uint64_t>> FactorStore::UsersWithConfirmedTotp() {
  std::vector<std::uint64_t> users;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    // Without this, a run that failed after reading 3 and 7 would leave them in place, and the
    // next would give 3, 7, 3, 7.
    users.clear();
    internal::Timed(kConfirmedUsers, [&] {
      // The rowset fetches as it is iterated, so the loop stays inside Timed to have its time and
      // errors counted.
      soci::rowset<long long> rows = (sql.prepare << kConfirmedUsers);
      for (long long id : rows) users.push_back(static_cast<std::uint64_t>(id));
    });
    return {};
  }));
  return users;
}

base::Result<std::optional<std::string>> FactorStore::EmailOfUser(std::uint64_t user_id) {
  const long long id = static_cast<long long>(user_id);
  std::optional<std::string> email;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    std::string found;
    soci::indicator got = soci::i_null;
    internal::Timed(kEmailOfUser,
                    [&] { sql << kEmailOfUser, soci::use(id, "user_id"), soci::into(found, got); });
    email.reset();
    // Both a missing user and a NULL email give nullopt; the indicator lets a NULL be read without
    // an exception. An empty but non-NULL email is returned as an empty string.
    if (sql.got_data() && got == soci::i_ok) email = std::move(found);
    return {};
  }));
  return email;
}

base::Result<std::int64_t> FactorStore::CountFactors() {
  long long n = 0;
  KV_RETURN_IF_ERROR(manager_.WithConnection([&](soci::session& sql) -> base::Status {
    // Count is not used here because it binds a user_id, which this statement lacks.
    internal::Timed(kCountFactors, [&] { sql << kCountFactors, soci::into(n); });
    return {};
  }));
  return n;
}

}  // namespace keyvane::db
