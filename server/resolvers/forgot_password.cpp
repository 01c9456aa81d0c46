// ForgotPassword: stores a password-reset request for an existing account and
// mails its reset link.
#include <cstdint>
#include <string>
#include <utility>

#include "base/status_macros.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/enum/enums.h"
#include "server/limits/limits.h"
#include "server/resolvers/input_bounds.h"
#include "server/resolvers/store_errors.h"
#include "server/resolvers/issue_verification.h"
#include "server/resolvers/lower_case.h"
#include "server/resolvers/resolvers.h"
#include "server/mail/account_mails.h"
#include "server/request/request_context.h"
#include "mailaddr/mailaddr.h"

namespace keyvane::resolvers {

// Any account qualifies, verified or not, made by sign-up or by a provider
// sign-in. The request replaces whatever request the address had (a pending
// sign-up or email change included). Nothing is stored and no mail leaves
// unless the token was made and the request stored; a store that refused the
// request fails the call with its error.
base::Result<model::Response> ForgotPassword(const RequestContext& ctx,
                                             const model::ForgotPasswordInput& params, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  if (constants::IsOn(constants::DISABLE_BASIC_AUTHENTICATION))
    return base::Fail(messages::kBasicAuthDisabled);
  // As the client sent it, port included: the reset link lands on this host
  // when it is an allowed origin (mail::ForgotPasswordLink).
  const std::string host(http->GetHeader("Host"));

  const std::string typed = LowerCaseEmail(params.email);
  if (!mailaddr::IsValidEmail(typed)) return base::Fail(messages::kInvalidEmail);
  KV_RETURN_IF_ERROR(CheckEmailLength(typed));
  KV_RETURN_IF_ERROR(limits::CheckMail(*http, typed));
  base::Result<db::User> user = db::Mgr->GetUserByEmail(typed);
  if (!user) return base::Fail(NotFoundAs(user.error(), messages::kUserNotFound));
  // Token, request and mail use the stored address, never the one typed: a
  // lookup that matched another spelling must not mail the link elsewhere.
  const std::string& email = user->Email;

  const std::string_view purpose = enums::String(enums::VerificationType::kForgotPassword);
  KV_ASSIGN_OR_RETURN(std::string token, IssueVerification(email, purpose, host, now));

  // The answer never waits for the mail server; a failed mail is logged by the sender.
  mail::QueueForgotPasswordMail(email, std::move(token), host);
  return model::Response{std::string(messages::kResetMailSent)};
}

}  // namespace keyvane::resolvers
