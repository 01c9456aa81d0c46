// The line format of `keyvane users export` and `import`: one JSON object a
// line, one user an object, with the members
//
//   email, firstName, lastName, image, passwordHash, signupMethod  (text)
//   emailVerifiedAt, createdAt   (whole seconds since the Unix epoch; null or 0: none)
//
// Export writes every member (empty text as "", absent times as null); import
// needs only "email". Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/db/user.h"

namespace keyvane::cli {

// The longest line import reads.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The line of `user` (without its line break).
std::string UserLine(const db::User& user);

// The user of one line, checked as a sign-up checks its input: the address
// lower-cased and valid (messages of sign-up: "invalid email address", "email
// is too long"), the names and picture within their bounds, the password hash
// of a format that sign-in reads (stored_hash.h, its reason when not), each
// signup method one Keyvane knows, times whole numbers from 0 on. A member
// this format does not have is refused, by name ("unknown member
// \"password\""): a misspelled one would otherwise import users without what
// it held. createdAt absent or 0 becomes `now`; signupMethod absent or empty
// becomes "basic_auth". Errors (kInvalid) carry the reason, for the report.
base::Result<db::User> ParseUserLine(std::string_view line, std::int64_t now);

}  // namespace keyvane::cli
