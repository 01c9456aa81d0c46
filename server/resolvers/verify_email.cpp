// VerifyEmail: takes the token of a mailed link, marks the address verified,
// removes the pending request and signs the user in. GET /verify_email does
// the same through VerifyEmailToken.
#include <utility>

#include "base/status_macros.h"
#include "http/context.h"
#include "jwt/jwt.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/resolvers/store_errors.h"
#include "server/resolvers/email_verification.h"
#include "server/resolvers/session_helpers.h"
#include "server/request/request_context.h"
#include "server/tokens/verification_token.h"

namespace keyvane::resolvers {

base::Result<EmailVerified> VerifyEmailToken(http::Context& http, std::string_view token, std::int64_t now) {
  if (token.empty()) return base::Fail(messages::kInvalidToken);
  const std::string token_text(token);
  // The stored request is what makes a token usable once: a newer request for
  // the address, or a completed verification, leaves this lookup empty.
  base::Result<db::VerificationRequest> request = db::Mgr->GetVerificationByToken(token_text);
  if (!request) return base::Fail(NotFoundAs(request.error(), messages::kInvalidToken));
  jwt::VerifyResult<tokens::CustomClaim> verified = tokens::VerifyVerificationToken(token_text, now);
  if (!verified.ok()) return base::Fail(messages::kInvalidToken);
  const tokens::CustomClaim& claims = verified.claims;

  KV_ASSIGN_OR_RETURN(db::User user, db::Mgr->GetUserByEmail(claims.email));
  // A blocked user's link stays unused until the block ends.
  if (user.Blocked) return base::Fail(messages::kUserBlocked);

  // Of simultaneous uses of the token, the one whose delete removed the row
  // goes on; the others change nothing.
  KV_RETURN_IF_ERROR(ConsumeVerification(token_text));
  if (base::Status stamped = db::Mgr->UpdateVerificationTime(
          now, user,
          audit::With(
              {AuditEvent(http, audit::kEmailVerified, now, 0, audit::Detail({{"email", user.Email}}))}));
      !stamped) {
    RestoreVerification(*request);
    return base::Fail(stamped.error());
  }
  // Following the mailed link proves the mailbox (a sign-up with email
  // verification off is verified without that).
  if (base::Status proven = db::Mgr->RecordEmailProof({user.ID, user.Email, now, "link"}); !proven) {
    RestoreVerification(*request);
    return base::Fail(proven.error());
  }
  user.EmailVerifiedAt = now;
  user.UpdatedAt = now;

  base::Result<model::AuthResponse> signed_in =
      BeginSignIn(http, user, mfa::SignInOrigin::kVerifyEmail, now, "link");
  if (!signed_in) {
    // When the session cannot be opened, the link still works.
    RestoreVerification(*request);
    return base::Fail(signed_in.error());
  }
  // Any other request of the address (there is at most one per address) goes too.
  (void)db::Mgr->DeleteToken(claims.email);
  return EmailVerified{std::move(*signed_in), claims.host};
}

base::Status ConsumeVerification(const std::string& token) {
  KV_ASSIGN_OR_RETURN(const bool consumed, db::Mgr->ConsumeVerification(token));
  if (!consumed) return base::Fail(messages::kInvalidToken);
  return {};
}

void RestoreVerification(const db::VerificationRequest& request) {
  db::VerificationRequest again = request;
  again.ID = 0;
  (void)db::Mgr->AddVerification(again);
}

base::Result<model::AuthResponse> VerifyEmail(const RequestContext& ctx,
                                              const model::VerifyEmailInput& params, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  KV_ASSIGN_OR_RETURN(EmailVerified verified, VerifyEmailToken(*http, params.token, now));
  return std::move(verified.response);
}

}  // namespace keyvane::resolvers
