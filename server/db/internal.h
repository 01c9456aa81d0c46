// Pieces shared by the SOCI implementation files of server/db. Not for use
// outside this folder.
#pragma once

#include <soci/soci.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "server/db/user.h"
#include "server/db/verification_requests.h"
#include "server/enum/enums.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::db::internal {

// The columns of a user row (KEYVANE_USER_COLUMNS of sql.h) as SOCI exchanges them.
struct UserRow {
  long long id = 0, email_verified_at = 0, created_at = 0, updated_at = 0, blocked = 0;
  std::string first_name, last_name, email, password, signup_method, image;

  void Into(soci::statement& st) {
    st.exchange(soci::into(id));
    st.exchange(soci::into(first_name));
    st.exchange(soci::into(last_name));
    st.exchange(soci::into(email));
    st.exchange(soci::into(password));
    st.exchange(soci::into(signup_method));
    st.exchange(soci::into(email_verified_at));
    st.exchange(soci::into(created_at));
    st.exchange(soci::into(updated_at));
    st.exchange(soci::into(image));
    st.exchange(soci::into(blocked));
  }
  User ToUser() const {
    return User{static_cast<std::uint64_t>(id),
                first_name,
                last_name,
                email,
                password,
                signup_method,
                email_verified_at,
                created_at,
                updated_at,
                image,
                blocked != 0};
  }
};

// The columns of a verification request row (KEYVANE_VERIFICATION_COLUMNS).
struct VerificationRow {
  long long id = 0, expires_at = 0, created_at = 0, updated_at = 0;
  std::string token, identifier, email;
  long long mail_status = 0;

  void Into(soci::statement& st) {
    st.exchange(soci::into(id));
    st.exchange(soci::into(token));
    st.exchange(soci::into(identifier));
    st.exchange(soci::into(expires_at));
    st.exchange(soci::into(created_at));
    st.exchange(soci::into(updated_at));
    st.exchange(soci::into(email));
    st.exchange(soci::into(mail_status));
  }
  VerificationRequest ToRequest() const {
    MailStatus mail = mail_status == 1   ? MailStatus::kDelivered
                      : mail_status == 2 ? MailStatus::kFailed
                                         : MailStatus::kUnknown;
    return VerificationRequest{
        static_cast<std::uint64_t>(id), token, identifier, expires_at, created_at, updated_at, email, mail};
  }
};

using Clock = std::chrono::steady_clock;

// Statements that take longer than this are reported as slow.
inline constexpr auto kSlowStatement = std::chrono::milliseconds(200);

// The text of a failure on one line: the driver's message without SOCI's
// context (which would hold the bound values: passwords, tokens).
std::string ErrorText(const std::exception& error);

// The diagnostics output (standard output unless redirected): a line for a
// failed statement (`error` is the failure, "record not found" for a lookup
// that matched nothing) and for a statement slower than kSlowStatement.
// Only the statement text is written, never a bound value.
void ReportFailed(std::string_view sql, std::string_view error, Clock::duration elapsed);
// A single-record lookup that matched no row: an info line naming the table.
void ReportNotFound(std::string_view sql, Clock::duration elapsed);
void ReportIfSlow(std::string_view sql, Clock::duration elapsed);

// Runs `run`, the execution of the statement `sql`, and reports it when it
// throws or is slow. Whatever `run` returns or throws passes through.
template <class Fn>
decltype(auto) Timed(std::string_view sql, Fn&& run) {
  Clock::time_point start = Clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  try {
    if constexpr (std::is_void_v<decltype(run())>) {
      run();
      telemetry::DatabaseStatement(seconds(), true);
      ReportIfSlow(sql, Clock::now() - start);
    } else {
      decltype(auto) result = run();
      telemetry::DatabaseStatement(seconds(), true);
      ReportIfSlow(sql, Clock::now() - start);
      return result;
    }
  } catch (const std::exception& e) {
    telemetry::DatabaseStatement(seconds(), false);
    ReportFailed(sql, ErrorText(e), Clock::now() - start);
    throw;
  }
}

// The database time left to the request on this thread (see RequestBudget);
// nullptr outside one. Only the thread's own operations touch it.
Clock::duration* RequestBudgetLeft();

// Creates missing tables (keyvane_email_proofs with its marks of pending
// address changes included), columns, unique constraints on email and the
// token index; never drops or changes what exists. Each failed step is reported on
// the diagnostics output and the remaining steps still run.
void Migrate(soci::session& sql, enums::DbType type, bool verified_rows_proven);

}  // namespace keyvane::db::internal
