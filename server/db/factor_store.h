// Second factors: each user's authenticator-app secret (TOTP) and its
// recovery codes, in the tables keyvane_totp_factors and
// keyvane_recovery_codes. The store keeps what it is given: the secret
// arrives sealed and the codes hashed (server/mfa does both); nothing here
// sees a secret or a code in the clear.
//
// A factor is pending from its enrolment until its first code confirms it;
// only a confirmed factor asks for a code at sign-in. Every write that must
// happen once (a confirmation, a code's time step, a recovery code) is one
// conditional statement whose count of changed rows says whether this call
// made it, so of simultaneous calls exactly one succeeds.
//
// Errors: the back end's, as WithConnection gives them (kInternal).
// Thread safety: safe for concurrent use, as the Manager is.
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

struct TotpFactor {
  std::uint64_t UserID = 0;
  std::string Secret;                     // sealed, as PutPendingTotp stored it
  std::int64_t ConfirmedAt = 0;           // 0 while pending
  std::optional<std::uint64_t> LastStep;  // the time step of the last accepted code
  std::int64_t CreatedAt = 0;

  bool operator==(const TotpFactor&) const = default;
};

// The CREATE statements of the store's tables (for CreateTables at start-up).
std::span<const PerBackend> FactorTables();

class FactorStore {
 public:
  explicit FactorStore(Manager& manager) : manager_(manager) {}

  // Stores a pending factor of `user_id` with `sealed_secret`, replacing a
  // pending one. False, changing nothing, when the user has a confirmed one.
  base::Result<bool> PutPendingTotp(std::uint64_t user_id, const std::string& sealed_secret,
                                    std::int64_t now);

  // The user's factor, pending or confirmed; nullopt when none.
  base::Result<std::optional<TotpFactor>> GetTotp(std::uint64_t user_id);

  // Confirms the pending factor with the step of its first code and stores
  // `code_hashes` as the user's recovery codes (the ones before go), all in
  // one transaction. False, changing nothing, when there is no pending factor.
  base::Result<bool> ConfirmTotp(std::uint64_t user_id, std::uint64_t step,
                                 const std::vector<std::string>& code_hashes, std::int64_t now);

  // Records `step` as the confirmed factor's last used one when it is later
  // than the recorded one. False when it is not (the code was used already,
  // or a later one was) or there is no confirmed factor.
  base::Result<bool> AdvanceTotpStep(std::uint64_t user_id, std::uint64_t step);

  // Removes the recovery code of `code_hash`. True when this call removed it.
  base::Result<bool> UseRecoveryCode(std::uint64_t user_id, const std::string& code_hash);

  // The user's recovery codes not used yet.
  base::Result<std::int64_t> RecoveryCodesLeft(std::uint64_t user_id);

  // Removes the user's factor and recovery codes. True when a confirmed
  // factor was among them.
  base::Result<bool> DeleteFactors(std::uint64_t user_id);

  // Whether the user has a confirmed factor.
  base::Result<bool> HasConfirmedTotp(std::uint64_t user_id);

  // The users that have a confirmed factor, in ascending order.
  base::Result<std::vector<std::uint64_t>> UsersWithConfirmedTotp();

  // The address of the user with id `user_id` (keyvane_users); nullopt when there is none.
  base::Result<std::optional<std::string>> EmailOfUser(std::uint64_t user_id);

  // Every stored factor, pending ones included (each holds a sealed secret).
  base::Result<std::int64_t> CountFactors();

 private:
  Manager& manager_;
};

}  // namespace keyvane::db
