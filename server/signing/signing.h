// Where the keys of a key-pair JWT_TYPE come from, and their rotation.
//
// JWT_PRIVATE_KEY set (PEM, or "@/path/to/file"): that key alone signs and
// verifies; nothing is stored and nothing rotates. Otherwise the keys live in
// the database table keyvane_signing_keys, shared by every instance on it:
// the key of the highest generation signs, the older ones verify the tokens
// they signed until the longest-lived of them has expired, then they are
// retired and deleted.
//
// Every change is decided by the database: a new key is inserted only when no
// key of its generation exists yet, so of instances that start (or rotate) at
// once exactly one inserts, and all of them then read the same keys back.
// Each instance reads the keys again every JWT_KEY_REFRESH_SECONDS, and at once
// (at most once a second) when a token names a kid it does not know.
//
// With an HS method none of this runs: JWT_SECRET is the key.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace keyvane::signing {

// Start-up, after InitDB: installs the keys (server/tokens/signing_keys.h),
// making the first one when the database holds none, and starts the periodic
// refresh. Ends the process with status 1 and the reason when no key can be had.
void InitSigningKeys();

// Reads the stored keys at `now`; makes a new current key when there is none,
// when it signs with another method than JWT_TYPE, or when it is older than
// JWT_KEY_ROTATION_DAYS (0: never); retires and deletes what has served its
// time; installs the result. Errors: the database's, or a stored key that
// does not parse (nothing is installed then).
base::Status SyncSigningKeys(std::int64_t now);

// A new current key at once (the administrator's rotateSigningKey). Fails with
// kKeyIsFixed under JWT_PRIVATE_KEY and kNotRotatable with an HS method.
base::Status RotateSigningKey(std::int64_t now);

inline constexpr std::string_view kKeyIsFixed = "the signing key is set by JWT_PRIVATE_KEY";
inline constexpr std::string_view kNotRotatable = "signing keys rotate only with a key-pair JWT_TYPE";

// How long a superseded key still verifies, counted from the time its
// successor was made: the longest token lifetime, plus the refresh period
// during which other instances may still sign with it, plus a minute.
std::int64_t RetireAfterSeconds();

}  // namespace keyvane::signing
