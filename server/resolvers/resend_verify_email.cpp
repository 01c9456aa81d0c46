// ResendVerifyEmail: a new token for a pending verification request, mailed
// again. The request keeps its identifier (a request made by forgotPassword
// stays "forgot_password"); only the newest token of an address works.
#include <utility>

#include "http/context.h"
#include "jwt/jwt.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/limits/limits.h"
#include "server/resolvers/input_bounds.h"
#include "server/resolvers/store_errors.h"
#include "server/resolvers/email_verification.h"
#include "server/resolvers/issue_verification.h"
#include "server/resolvers/lower_case.h"
#include "server/mail/account_mails.h"
#include "server/request/request_context.h"
#include "mailaddr/mailaddr.h"

namespace keyvane::resolvers {

// The user record plays no part: a request renews whether or not its own
// 30 minutes have run out. The mail goes out only once the new token is stored.
base::Result<model::Response> ResendVerifyEmail(const RequestContext& ctx,
                                                const model::ResendVerifyEmailInput& params,
                                                std::int64_t now) {
  base::Result<http::Context*> http = request::RequestContextFromContext(ctx);
  if (!http) return base::Fail(std::move(http.error()));
  const std::string typed = LowerCaseEmail(params.email);
  if (!mailaddr::IsValidEmail(typed)) return base::Fail(std::string(messages::kInvalidEmail));
  if (auto ok = CheckEmailLength(typed); !ok) return base::Fail(std::move(ok.error()));
  if (auto ok = limits::CheckMail(**http, typed); !ok) return base::Fail(std::move(ok.error()));
  const std::string host((*http)->GetHeader("Host"));

  base::Result<db::VerificationRequest> pending = db::Mgr->GetVerificationByEmail(typed);
  if (!pending) return base::Fail(NotFoundAs(pending.error(), messages::kVerificationRequestNotFound));
  // The mail goes to the stored request's address, never to the one typed.
  const std::string email = pending->Email;

  base::Result<std::string> token = IssueVerification(email, pending->Identifier, host, now);
  if (!token) return base::Fail(std::move(token.error()));
  mail::QueueVerificationMail(email, std::move(*token));
  return model::Response{std::string(messages::kVerificationMailSent)};
}

base::Result<model::Response> ResendVerifyEmail(const RequestContext& ctx,
                                                const model::ResendVerifyEmailInput& params) {
  return ResendVerifyEmail(ctx, params, jwt::UnixNow());
}

}  // namespace keyvane::resolvers
