// ResendVerifyEmail: a new token for a pending verification request, mailed
// again. The request keeps its identifier (a request made by forgotPassword
// stays "forgot_password"); only the newest token of an address works.
#include <utility>

#include "base/status_macros.h"
#include "http/context.h"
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
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  const std::string typed = LowerCaseEmail(params.email);
  if (!mailaddr::IsValidEmail(typed)) return base::Fail(messages::kInvalidEmail);
  KV_RETURN_IF_ERROR(CheckEmailLength(typed));
  KV_RETURN_IF_ERROR(limits::CheckMail(*http, typed));
  const std::string host(http->GetHeader("Host"));

  base::Result<db::VerificationRequest> pending = db::Mgr->GetVerificationByEmail(typed);
  if (!pending) return base::Fail(NotFoundAs(pending.error(), messages::kVerificationRequestNotFound));
  // The mail goes to the stored request's address, never to the one typed.
  const std::string email = pending->Email;

  KV_ASSIGN_OR_RETURN(std::string token, IssueVerification(email, pending->Identifier, host, now));
  mail::QueueVerificationMail(email, std::move(token));
  return model::Response{std::string(messages::kVerificationMailSent)};
}

}  // namespace keyvane::resolvers
