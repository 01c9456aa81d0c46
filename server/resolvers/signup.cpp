// Signup: creates an account from an address and a password. With email
// verification on, the account is stored unverified and a verification mail
// goes out; with it off (DISABLE_EMAIL_VERICATION "true"), the account is
// verified at once and the caller signed in as by a login.
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/status_macros.h"
#include "http/context.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/enum/enums.h"
#include "server/graph/model/convert.h"
#include "server/limits/limits.h"
#include "server/resolvers/input_bounds.h"
#include "server/resolvers/email_verification.h"
#include "server/resolvers/issue_verification.h"
#include "server/resolvers/lower_case.h"
#include "server/resolvers/session_helpers.h"
#include "server/mail/account_mails.h"
#include "server/passwords/hash_password.h"
#include "server/request/request_context.h"
#include "mailaddr/mailaddr.h"

namespace keyvane::resolvers {

namespace {

// Whether a sign-up may replace `existing`: a row a sign-up made and nobody
// ever verified. An error when its proof cannot be read.
base::Result<bool> OpenToSignup(const db::User& existing) {
  if (existing.EmailVerifiedAt > 0 ||
      existing.SignupMethod != enums::String(enums::SignupMethod::kBasicAuth)) {
    return false;
  }
  base::Result<db::EmailProof> proof = db::Mgr->GetEmailProof(existing.ID);
  if (proof) return false;
  if (!proof.error().IsNotFound()) return base::Fail(proof.error());
  return true;
}

}  // namespace

// The checks run in this order and the first failure ends the call. The hash
// and the verification token are made before the user is saved, so their
// failure stores nothing; the access and refresh tokens need the id that the
// store assigns and so come after (they cannot fail with a signing method
// that start-up accepts). An unverified account of the same address that a
// sign-up made does not stop a sign-up: SaveSignup writes over it (new
// password, names, picture), and the new verification request replaces the
// old one, whose token then stops working. Any other row of the address (a
// verified account, a provider's, an account whose address change is
// pending) answers as an existing account, and the store refuses to write
// over it even when the lookup did not see it. A lookup that fails is no
// "not found": the sign-up fails with its error.
base::Result<model::AuthResponse> Signup(const RequestContext& ctx, const model::SignUpInput& params,
                                         std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  if (constants::IsOn(constants::DISABLE_BASIC_AUTHENTICATION))
    return base::Fail(messages::kBasicAuthDisabled);
  if (params.password != params.confirm_password) return base::Fail(messages::kSignupPasswordsDiffer);
  const std::string email = LowerCaseEmail(params.email);
  if (!mailaddr::IsValidEmail(email)) return base::Fail(messages::kInvalidEmailAddress);
  KV_RETURN_IF_ERROR(CheckEmailLength(email));
  const bool verify_by_mail = !constants::IsOn(constants::DISABLE_EMAIL_VERICATION);
  KV_RETURN_IF_ERROR(limits::CheckPasswordOperation(*http, verify_by_mail ? email : ""));

  base::Result<db::User> existing = db::Mgr->GetUserByEmail(email);
  if (existing) {
    KV_ASSIGN_OR_RETURN(const bool open, OpenToSignup(*existing));
    if (!open) return base::Fail(messages::kAlreadySignedUp);
  } else if (existing.error().IsNotFound()) {
    base::Info("User with email " + email + " not found");
  } else {
    return base::Fail(existing.error());
  }
  // After the answers a sign-up always gave, before anything is hashed or stored.
  KV_RETURN_IF_ERROR(CheckProfileFields(params.first_name, params.last_name, params.image));
  KV_RETURN_IF_ERROR(CheckNewPassword(params.password));

  db::User user;
  user.Email = email;
  user.FirstName = params.first_name.value_or("");
  user.LastName = params.last_name.value_or("");
  user.Image = params.image.value_or("");
  user.SignupMethod = enums::String(enums::SignupMethod::kBasicAuth);
  user.EmailVerifiedAt = verify_by_mail ? 0 : now;
  KV_ASSIGN_OR_RETURN(user.Password, passwords::HashPassword(params.password));

  std::optional<db::User> saved;
  auto save = [&]() -> base::Status {
    KV_ASSIGN_OR_RETURN(
        saved, db::Mgr->SaveSignup(user, audit::With({AuditEvent(*http, audit::kUserCreated, now, 0,
                                                                 audit::Detail({{"method", "password"}}))})));
    if (!saved) return base::Fail(messages::kAlreadySignedUp);
    return {};
  };
  if (!verify_by_mail) {
    KV_RETURN_IF_ERROR(save());
    base::Result<model::AuthResponse> signed_in =
        SignIn(*http, *saved, std::string(messages::kSignedUp), now);
    // A sign-up that failed leaves no account behind: the row it saved
    // (verified, so no later sign-up could take it over) goes, and a retry
    // starts afresh. When the database refuses that too, its error is logged
    // and the answer stays the sign-in's.
    if (!signed_in) (void)db::Mgr->UndoSignup(*saved);
    return signed_in;
  }

  // The account is saved once the token is made, and the request stored once it is saved.
  const std::string_view purpose = enums::String(enums::VerificationType::kBasicAuthSignup);
  KV_ASSIGN_OR_RETURN(std::string token,
                      IssueVerification(email, purpose, http->GetHeader("Host"), now, save));
  mail::QueueVerificationMail(email, std::move(token));

  model::AuthResponse response;
  response.message = std::string(messages::kVerificationMailSent);
  response.user = graph::model::UserFromRecord(*saved);
  return response;
}

}  // namespace keyvane::resolvers
