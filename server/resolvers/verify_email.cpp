// VerifyEmail: takes the token of a mailed link, marks the address verified,
// removes the pending request and signs the user in. GET /verify_email does
// the same through VerifyEmailToken.
#include <utility>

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
  if (token.empty()) return base::Fail(std::string(messages::kInvalidToken));
  const std::string token_text(token);
  // The stored request is what makes a token usable once: a newer request for
  // the address, or a completed verification, leaves this lookup empty.
  base::Result<db::VerificationRequest> request = db::Mgr->GetVerificationByToken(token_text);
  if (!request) return base::Fail(NotFoundAs(request.error(), messages::kInvalidToken));
  jwt::VerifyResult<tokens::CustomClaim> verified = tokens::VerifyVerificationToken(token_text, now);
  if (!verified.ok()) return base::Fail(std::string(messages::kInvalidToken));
  const tokens::CustomClaim& claims = verified.claims;

  base::Result<db::User> user = db::Mgr->GetUserByEmail(claims.email);
  if (!user) return base::Fail(std::move(user.error()));

  // Of simultaneous uses of the token, the one whose delete removed the row
  // goes on; the others change nothing.
  base::Status consumed = ConsumeVerification(token_text);
  if (!consumed) return base::Fail(std::move(consumed.error()));
  if (base::Status stamped = db::Mgr->UpdateVerificationTime(now, user->ID); !stamped) {
    RestoreVerification(*request);
    return base::Fail(std::move(stamped.error()));
  }
  // Following the mailed link proves the mailbox (a sign-up with email
  // verification off is verified without that).
  if (base::Status proven = db::Mgr->RecordEmailProof({user->ID, user->Email, now, "link"}); !proven) {
    RestoreVerification(*request);
    return base::Fail(std::move(proven.error()));
  }
  user->EmailVerifiedAt = now;
  user->UpdatedAt = now;

  base::Result<model::AuthResponse> signed_in =
      SignIn(http, *user, std::string(messages::kEmailVerified), now);
  if (!signed_in) {
    // When the session cannot be opened, the link still works.
    RestoreVerification(*request);
    return base::Fail(std::move(signed_in.error()));
  }
  // Any other request of the address (there is at most one per address) goes too.
  (void)db::Mgr->DeleteToken(claims.email);
  return EmailVerified{std::move(*signed_in), claims.host};
}

base::Status ConsumeVerification(const std::string& token) {
  base::Result<bool> consumed = db::Mgr->ConsumeVerification(token);
  if (!consumed) return base::Fail(std::move(consumed.error()));
  if (!*consumed) return base::Fail(std::string(messages::kInvalidToken));
  return {};
}

void RestoreVerification(const db::VerificationRequest& request) {
  db::VerificationRequest again = request;
  again.ID = 0;
  (void)db::Mgr->AddVerification(again);
}

base::Result<model::AuthResponse> VerifyEmail(const RequestContext& ctx,
                                              const model::VerifyEmailInput& params, std::int64_t now) {
  base::Result<http::Context*> http = request::RequestContextFromContext(ctx);
  if (!http) return base::Fail(std::move(http.error()));
  base::Result<EmailVerified> verified = VerifyEmailToken(**http, params.token, now);
  if (!verified) return base::Fail(std::move(verified.error()));
  return std::move(verified->response);
}

base::Result<model::AuthResponse> VerifyEmail(const RequestContext& ctx,
                                              const model::VerifyEmailInput& params) {
  return VerifyEmail(ctx, params, jwt::UnixNow());
}

}  // namespace keyvane::resolvers
