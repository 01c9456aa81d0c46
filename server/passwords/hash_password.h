// Password hashing with bcrypt (libxcrypt): version "2a", cost 10, a fresh
// random 16-byte salt for every hash. The result is the 60-character modular
// text ("$2a$10$" + 22 salt characters + 31 hash characters) stored in the
// user's password column. As bcrypt defines, bytes beyond the 72nd do not change
// the hash.
//
// A password holding a NUL byte is refused: bcrypt in C stops at the first NUL,
// so "ab\0c" would otherwise hash, and match, as "ab".
//
// Both functions are safe for concurrent use. Each costs one bcrypt
// computation (tens of milliseconds at cost 10): call them off the I/O threads.
// The computations run on a pool of one thread per usable core, first come
// first served; the caller waits for its own. When the queue of computations
// not yet started is full (SetPasswordQueueSize; 64 per core by default) the
// call fails at once with messages::kServerBusy (base::ErrorCode::kBusy).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keyvane::passwords {

// The bound of the queue of computations waiting for a pool thread (0: none
// may wait, only idle threads take work).
void SetPasswordQueueSize(std::size_t size);

// The bcrypt hash of `password`. Errors: messages::kPasswordHasNul for a password with a
// NUL byte; a message naming the failing step when the random source or
// libxcrypt fails (no hash is returned then).
base::Result<std::string> HashPassword(std::string_view password);

// The comparison of `password` with a stored `hash`: bcrypt ("$2a$", "$2b$",
// "$2y$" or "$2x$", cost 4 to 15), or any other format of stored_hash.h that
// users brought over from another system keep until their next sign-in.
// Success means they match. Every error means "no match": "password does not
// match the hash", or "stored password is not a supported hash" for an empty
// or unreadable hash, or one whose costs are past the bounds. A password with a
// NUL byte never matches. The comparison of the computed and stored bytes is
// constant-time. It runs on the same pool (and is refused with kBusy alike).
base::Status ComparePassword(std::string_view hash, std::string_view password);

// Whether a stored `hash` that ComparePassword reads is of another format than
// ours, to be replaced by HashPassword's at the sign-in that proved the password.
bool NeedsRehash(std::string_view hash);

}  // namespace keyvane::passwords
