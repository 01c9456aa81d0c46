#include "server/db/db.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "server/constants/constants.h"
#include "server/db/internal.h"

namespace keyvane::db {

std::size_t PoolSizeFor(std::string_view db_type, int io_threads, int worker_threads) {
  long long n = std::max(worker_threads, 0);
  if (db_type == "sqlit") {
    n += std::max(io_threads, 0);
  } else {
    n = std::min<long long>(n, kRemotePoolCap);
  }
  return static_cast<std::size_t>(std::max(n, 1LL));
}

namespace {
thread_local std::optional<internal::Clock::duration> budget_left;
}  // namespace

internal::Clock::duration* internal::RequestBudgetLeft() { return budget_left ? &*budget_left : nullptr; }

RequestBudget::RequestBudget(std::chrono::steady_clock::duration budget) : outermost_(!budget_left) {
  if (outermost_) budget_left = budget;
}

RequestBudget::~RequestBudget() {
  if (outermost_) budget_left.reset();
}

std::size_t MaxWaitingFor(std::size_t pool_size, long long setting) {
  if (setting > 0) return static_cast<std::size_t>(setting);
  return kWaitingPerConnection * std::max<std::size_t>(pool_size, 1);
}

int ThreadsHeldAtMost(std::string_view db_type, std::size_t pool_size, std::size_t max_waiting) {
  if (db_type == "sqlit") return 0;
  return static_cast<int>(std::min<std::size_t>(pool_size + max_waiting, 4096));
}

namespace {
base::Error NotStored() { return base::Error("signing keys are not stored"); }
}  // namespace

base::Result<std::vector<SigningKey>> Manager::GetSigningKeys() { return base::Fail(NotStored()); }
base::Result<bool> Manager::AddSigningKey(const SigningKey&) { return base::Fail(NotStored()); }
base::Status Manager::RetireSigningKeys(std::int64_t, std::int64_t) { return base::Fail(NotStored()); }
base::Status Manager::DeleteRetiredSigningKeys(std::int64_t) { return base::Fail(NotStored()); }
base::Result<std::optional<User>> Manager::SaveSignup(const User& user, const AlsoWrite&) {
  return SaveSignup(user);
}
base::Result<User> Manager::SaveUser(const User& user, const AlsoWrite&) { return SaveUser(user); }
base::Result<User> Manager::UpdateUser(const User& user, const AlsoWrite&) { return UpdateUser(user); }
base::Status Manager::UpdateVerificationTime(std::int64_t time, const User& user, const AlsoWrite&) {
  return UpdateVerificationTime(time, user.ID);
}
base::Result<bool> Manager::UndoSignup(const User&) { return base::Fail("no database"); }
base::Status Manager::WithConnection(const std::function<base::Status(soci::session&)>&, Txn) {
  return base::Fail("no database");
}

void InitDB(std::size_t pool_size) {
  base::Result<std::unique_ptr<Manager>> manager =
      OpenDatabase(constants::DATABASE_TYPE, constants::DATABASE_URL, pool_size,
                   std::chrono::seconds(constants::DATABASE_STATEMENT_TIMEOUT_SECONDS),
                   !constants::IsOn(constants::DISABLE_EMAIL_VERICATION), constants::SQLITE_USER_CACHE,
                   MaxWaitingFor(pool_size, constants::DATABASE_MAX_WAITING));
  if (!manager) base::Fatal(1, "Failed to init db:" + manager.error().message());
  Mgr = std::move(*manager);
}

}  // namespace keyvane::db
