// The verification request record: a mailed email confirmation or password
// reset that has not been used yet. At most one row per email address.
#pragma once

#include <cstdint>
#include <string>

namespace keyvane::db {

// Times are whole seconds since the Unix epoch.
enum class MailStatus : int { kUnknown = 0, kDelivered = 1, kFailed = 2 };

struct VerificationRequest {
  std::uint64_t ID = 0;        // assigned by the database on insert
  std::string Token;           // the signed verification token the mailed link carries
  std::string Identifier;      // a VerificationType text: what the request is for
  std::int64_t ExpiresAt = 0;  // stored for reference; the token itself enforces expiry
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  std::string Email;  // unique: the address the request belongs to
  // What became of the mail of this token: unknown (not sent yet, or a row
  // older than this column), delivered to the mail server, or failed.
  MailStatus Mail = MailStatus::kUnknown;

  friend bool operator==(const VerificationRequest&, const VerificationRequest&) = default;
};

}  // namespace keyvane::db
