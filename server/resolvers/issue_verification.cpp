/*
 * Signs a verification token, runs the caller's optional hook and stores the request last,
 * returning at the first error.
 */
#include "server/resolvers/issue_verification.h"

#include <utility>

#include "base/log.h"
#include "base/status_macros.h"
#include "server/db/db.h"
#include "server/tokens/verification_token.h"

namespace keyvane::resolvers {

base::Result<std::string> IssueVerification(std::string_view email, std::string_view purpose,
                                            std::string_view host, std::int64_t now,
                                            const std::function<base::Status()>& before_store) {
  base::Result<std::string> token = tokens::CreateVerificationToken(email, purpose, host, now);
  if (!token) {
    base::Log("Error generating token", token.error().message());
    return base::Fail(token.error());
  }
  // An empty std::function tests false and is skipped; calling it would throw
  // std::bad_function_call.
  if (before_store) KV_RETURN_IF_ERROR(before_store());
  db::VerificationRequest request;
  request.Token = *token;
  request.Identifier = purpose;
  // Uses the same `now` the token was made with, so the row and the token lapse in the same
  // second.
  request.ExpiresAt = now + tokens::kVerificationTokenLifetimeSeconds;
  request.Email = email;
  KV_RETURN_IF_ERROR(db::Mgr->AddVerification(request));
  return token;
}

}  // namespace keyvane::resolvers
