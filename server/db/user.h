// The user record: one row of keyvane_users per person.
#pragma once

#include <cstdint>
#include <string>

namespace keyvane::db {

// Every field is always set; an absent value is the empty string or 0.
// Times are whole seconds since the Unix epoch.
struct User {
  std::uint64_t ID = 0;  // assigned by the database on insert
  std::string FirstName;
  std::string LastName;
  std::string Email;                 // unique; the key users are looked up by
  std::string Password;              // bcrypt hash; empty for provider-only accounts
  std::string SignupMethod;          // comma-separated SignupMethod texts, e.g. "basic_auth,google"
  std::int64_t EmailVerifiedAt = 0;  // 0: not verified
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  std::string Image;  // picture URL, may be empty
  // Set and cleared only by the administrator (SetBlocked); the upserts
  // leave it as it is. A blocked user cannot sign in.
  bool Blocked = false;

  friend bool operator==(const User&, const User&) = default;
};

// Whether a user's address was proven: a verification link followed, or a
// provider that vouched for it. One per user whose account has held a
// verified address (keyvane_email_proofs); an account verified without proof
// (email verification off) gets one with ProvenAt 0 when its address changes.
struct EmailProof {
  std::uint64_t UserID = 0;
  std::string Email;          // the address proven; "" when none was
  std::int64_t ProvenAt = 0;  // when; 0: never
  std::string Source;         // "link", "google", "github"; "" when none

  // Whether `user`'s current address is the one proven.
  bool Proves(const User& user) const { return ProvenAt > 0 && UserID == user.ID && Email == user.Email; }

  friend bool operator==(const EmailProof&, const EmailProof&) = default;
};

}  // namespace keyvane::db
