// UpdateProfile: the caller changes names, picture, password and email
// address in one call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/enum/enums.h"
#include "server/limits/limits.h"
#include "server/resolvers/input_bounds.h"
#include "server/resolvers/issue_verification.h"
#include "server/resolvers/lower_case.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/session_helpers.h"
#include "server/session/session.h"
#include "server/cookies/cookie.h"
#include "server/mail/account_mails.h"
#include "server/passwords/hash_password.h"
#include "server/request/request_context.h"
#include "mailaddr/mailaddr.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::resolvers {

// Every check runs before anything is written: the record is changed in
// memory, the password hashed and the new address's token made first. Then,
// with an email change, the account is marked established (see
// Manager::MarkEstablished), every session of the user ends (a store that cannot delete it fails
// the call with "session store unavailable" and nothing has changed), the
// cookie is cleared and the verification request stored (its store's error
// fails the call, and no mail goes out). One UpdateUser writes the record; the
// verification mail is queued only once it is written, so no mail announces
// a change that was not made; a notice goes to the old address with it.
//
// "Given" means present, also as empty text: an empty firstName clears it.
// The email is an email change only when it differs, byte for byte and before
// lower-casing, from the stored address; the same address in other capitals is
// a different text whose lower case is taken (by this very user).
// Not looked at: DISABLE_BASIC_AUTHENTICATION and DISABLE_EMAIL_VERICATION.
base::Result<model::Response> UpdateProfile(const RequestContext& ctx,
                                            const model::UpdateProfileInput& params, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  KV_RETURN_IF_ERROR(limits::CheckPasswordOperation(*http));
  KV_ASSIGN_OR_RETURN(const Caller caller, LiveCaller(*http, now));

  // newPassword and confirmNewPassword alone change nothing, so they do not count.
  if (!params.first_name && !params.last_name && !params.image && !params.old_password && !params.email) {
    return base::Fail(messages::kNothingToUpdate);
  }
  KV_ASSIGN_OR_RETURN(db::User user, CallerRecord(caller));

  if (params.first_name) user.FirstName = *params.first_name;
  if (params.last_name) user.LastName = *params.last_name;
  if (params.image) user.Image = *params.image;

  // An address change of an account with a password needs that password: a
  // stolen session must not move the account to an address of the thief's.
  // Given with only the current password, it changes no password.
  const bool email_change = params.email && *params.email != user.Email;
  const bool password_change =
      params.old_password && (!email_change || params.new_password || params.confirm_new_password);

  if (params.old_password) {
    // An account without a stored hash (provider sign-in only) matches no password.
    // The old password is guessed like a login's, and limited by the same rule.
    KV_RETURN_IF_ERROR(limits::BeginPasswordAttempt(*http, user.Email));
    if (base::Status match = passwords::ComparePassword(user.Password, *params.old_password); !match) {
      if (match.error().code() == base::ErrorCode::kBusy) return base::Fail(match.error());
      return base::Fail(messages::kIncorrectOldPassword);
    }
    limits::PasswordMatched(*http, user.Email);
  }
  if (password_change) {
    if (!params.new_password) return base::Fail(messages::kNewPasswordRequired);
    if (!params.confirm_new_password) return base::Fail(messages::kConfirmPasswordRequired);
    if (*params.new_password != *params.confirm_new_password)
      return base::Fail(messages::kNewPasswordsDiffer);
    KV_RETURN_IF_ERROR(CheckNewPassword(*params.new_password));
  }

  // After the password's answers, which stay as they were; before anything is hashed or written.
  KV_RETURN_IF_ERROR(CheckProfileFields(params.first_name, params.last_name, params.image));
  if (password_change) { KV_ASSIGN_OR_RETURN(user.Password, passwords::HashPassword(*params.new_password)); }

  // With an email change: the new address's token, made before anything is written.
  std::optional<std::string> mail_token;
  const std::string old_email = user.Email;
  if (email_change) {
    if (!mailaddr::IsValidEmail(*params.email)) return base::Fail(messages::kInvalidEmailAddress);
    KV_RETURN_IF_ERROR(CheckEmailLength(*params.email));
    const std::string email = LowerCaseEmail(*params.email);
    // Only "no such user" frees the address: a lookup that failed tells nothing.
    base::Result<db::User> holder = db::Mgr->GetUserByEmail(email);
    if (holder) return base::Fail(messages::kEmailTaken);
    if (!holder.error().IsNotFound()) return base::Fail(holder.error());
    if (!user.Password.empty() && !params.old_password) return base::Fail(messages::kCurrentPasswordForEmail);
    KV_RETURN_IF_ERROR(limits::CheckMail(*http, email));

    const std::string_view purpose = enums::String(enums::VerificationType::kUpdateEmail);
    // Once the token is made, the row is marked as an account (it turns
    // unverified under an address nobody has proven yet, and no sign-up of
    // that address may take it), every session ends and the cookie goes;
    // then the request is stored.
    auto end_sessions = [&]() -> base::Status {
      KV_RETURN_IF_ERROR(db::Mgr->MarkEstablished(user.ID));
      KV_RETURN_IF_ERROR(session::EndUserSessions(IdText(user), "", false, now));
      telemetry::SessionEnded();
      cookies::DeleteCookie(*http);
      return {};
    };
    KV_ASSIGN_OR_RETURN(mail_token,
                        IssueVerification(email, purpose, http->GetHeader("Host"), now, end_sessions));
    user.Email = email;
    user.EmailVerifiedAt = 0;
  }

  // A new password ends every other session of the caller (an email change
  // has ended them all already). A caller whose token predates session ids
  // keeps the user's entry, which is what its token counts by.
  if (password_change && !mail_token) {
    const std::string& sid = caller.claims.sid;
    KV_RETURN_IF_ERROR(session::EndUserSessions(IdText(user), sid, sid.empty(), now));
  }

  std::vector<audit::Event> events;
  if (password_change) events.push_back(AuditEvent(*http, audit::kPasswordChanged, now));
  if (mail_token) {
    events.push_back(AuditEvent(*http, audit::kEmailChanged, now, 0,
                                audit::Detail({{"from", old_email}, {"to", user.Email}})));
  }
  for (audit::Event& event : events) event.session_id = caller.claims.sid;
  base::Result<db::User> saved = db::Mgr->UpdateUser(user, audit::With(std::move(events)));
  if (!saved) {
    base::Log("Error updating user:", saved.error().message());
    return base::Fail(saved.error());
  }
  if (!mail_token) return model::Response{std::string(messages::kProfileUpdated)};
  // The answer never waits for the mail server; a failed mail is logged by the sender.
  mail::QueueVerificationMail(user.Email, std::move(*mail_token));
  // The old address hears of it: its owner may not be the one who asked.
  mail::QueueEmailChangedMail(old_email, user.Email);
  return model::Response{std::string(messages::kProfileUpdated) +
                         std::string(messages::kEmailChangeMailSent)};
}

}  // namespace keyvane::resolvers
