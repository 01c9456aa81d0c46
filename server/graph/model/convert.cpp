/*
 * Copies stored user and verification records field by field into their GraphQL counterparts,
 * turning numeric ids into decimal text.
 */
#include "server/graph/model/convert.h"

#include <string>

namespace keyvane::graph::model {

// Leaves has_mfa unset, so a caller must not read its absence as false.
User UserFromRecord(const db::User& user) {
  User out;
  out.id = std::to_string(user.ID);
  out.email = user.Email;
  out.signup_method = user.SignupMethod;
  out.first_name = user.FirstName;
  out.last_name = user.LastName;
  out.email_verified_at = user.EmailVerifiedAt;
  out.image = user.Image;
  out.created_at = user.CreatedAt;
  out.updated_at = user.UpdatedAt;
  out.blocked = user.Blocked;
  return out;
}

VerificationRequest VerificationRequestFromRecord(const db::VerificationRequest& request) {
  VerificationRequest out;
  out.id = std::to_string(request.ID);
  out.identifier = request.Identifier;
  out.token = request.Token;
  out.email = request.Email;
  out.expires = request.ExpiresAt;
  out.created_at = request.CreatedAt;
  out.updated_at = request.UpdatedAt;
  // kUnknown leaves delivered absent, which the client sees as null; kDelivered gives true, any
  // other status false.
  if (request.Mail != db::MailStatus::kUnknown) out.delivered = request.Mail == db::MailStatus::kDelivered;
  return out;
}

}  // namespace keyvane::graph::model
