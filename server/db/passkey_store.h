// Passkeys (WebAuthn credentials) of the users: the table keyvane_passkeys on
// every back end, reached through Manager::WithConnection.
//
// A row keeps what a sign-in needs to check an assertion (the credential ID,
// its COSE public key and signature counter) and what the user sees (a name,
// transports, times). The credential ID is found by its SHA-256 (hex), which
// is the unique key: an ID may be 1,023 bytes, too long for an index on
// every back end. Bytes are stored as base64url text.
//
// Errors: a failed statement fails with the database's error
// (base::ErrorCode::kInternal), a lookup that matches nothing with
// base::Error::NotFound("record not found").
//
// Thread safety: safe for concurrent use; each call is one statement, and the
// writes that must not race (a use, a disabling) hold their condition in the
// statement itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/db/db.h"

namespace keyvane::db {

struct Passkey {
  std::string id;  // 32 lower-case hex characters, made on registration (the GraphQL id)
  std::uint64_t user_id = 0;
  std::string credential_id;  // raw bytes
  std::string public_key;     // the COSE_Key bytes
  std::uint32_t sign_count = 0;
  std::vector<std::string> transports;  // as the browser named them ("internal", "usb", ...)
  std::string name;
  std::int64_t created_at = 0;
  std::int64_t last_used_at = 0;  // 0: never used
  std::int64_t disabled_at = 0;   // 0: usable; else when its counter went back

  friend bool operator==(const Passkey&, const Passkey&) = default;
};

// Makes the table and its index when missing (start-up, after InitDB).
base::Status CreatePasskeyTables(Manager& manager);

// Stores a new passkey. Gives false, storing nothing, when its credential ID
// is already stored (for this user or another).
base::Result<bool> AddPasskey(Manager& manager, const Passkey& passkey);

// The passkeys of `user_id`, oldest first; disabled ones included.
base::Result<std::vector<Passkey>> ListPasskeys(Manager& manager, std::uint64_t user_id);

// How many passkeys `user_id` has that are not disabled.
base::Result<std::int64_t> CountUsablePasskeys(Manager& manager, std::uint64_t user_id);

// The users that hold a passkey that is not disabled, in ascending order.
base::Result<std::vector<std::uint64_t>> UsersWithUsablePasskeys(Manager& manager);

// The passkey of the credential ID `credential_id` (raw bytes), disabled or not.
base::Result<Passkey> FindPasskeyByCredential(Manager& manager, std::string_view credential_id);

// Records a sign-in with passkey `id` that proved the counter `new_count`
// at `now`. Only a passkey that is not disabled and whose stored counter is
// still `old_count` changes, so of two sign-ins that read the same counter
// only one records its use. Gives whether this call changed the row.
base::Result<bool> RecordPasskeyUse(Manager& manager, std::string_view id, std::uint32_t old_count,
                                    std::uint32_t new_count, std::int64_t now);

// Disables passkey `id` as of `now` (a counter that went back: a clone may
// exist). An already disabled one keeps its time. Gives whether this call
// disabled it.
base::Result<bool> DisablePasskey(Manager& manager, std::string_view id, std::int64_t now);

// Renames (resp. deletes) passkey `id` of `user_id`; gives false when the
// user has no passkey of that id, whoever else's it may be.
base::Result<bool> RenamePasskey(Manager& manager, std::uint64_t user_id, std::string_view id,
                                 std::string_view name);
base::Result<bool> DeletePasskey(Manager& manager, std::uint64_t user_id, std::string_view id);

// The address of the user whose id is `user_id` (a passkey's owner, for the
// lookup by address that every sign-in makes); "record not found" when none.
base::Result<std::string> UserEmailById(Manager& manager, std::uint64_t user_id);

// Deletes every passkey of `user_id`; gives how many there were.
base::Result<std::int64_t> DeleteUserPasskeys(Manager& manager, std::uint64_t user_id);

}  // namespace keyvane::db
