// The administrator's user lifecycle: making, changing, blocking, unblocking
// and deleting accounts; and DeleteAccount, a user deleting their own.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/status_macros.h"
#include "http/context.h"
#include "mailaddr/mailaddr.h"
#include "server/constants/messages.h"
#include "server/audit/audit.h"
#include "server/cookies/cookie.h"
#include "server/db/db.h"
#include "server/db/user_directory.h"
#include "server/enum/enums.h"
#include "server/graph/model/convert.h"
#include "server/limits/limits.h"
#include "server/mail/account_mails.h"
#include "server/passwords/hash_password.h"
#include "server/request/request_context.h"
#include "server/resolvers/admin.h"
#include "server/resolvers/input_bounds.h"
#include "server/resolvers/issue_verification.h"
#include "server/resolvers/lower_case.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/session_helpers.h"
#include "server/session/session.h"

namespace keyvane::resolvers {
namespace {

base::Result<std::uint64_t> ParseUserId(std::string_view text) {
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id == 0)
    return base::Fail(messages::kInvalidUserId);
  return id;
}

base::Result<db::User> UserById(std::string_view id_text) {
  KV_ASSIGN_OR_RETURN(const std::uint64_t id, ParseUserId(id_text));
  base::Result<db::User> user = db::GetUserById(*db::Mgr, id);
  if (!user && user.error().IsNotFound()) return base::Fail(messages::kNoSuchUser);
  return user;
}

// A new address: lower case, well formed, within bounds and nobody else's.
base::Result<std::string> FreeAddress(std::string_view typed) {
  const std::string email = LowerCaseEmail(typed);
  if (!mailaddr::IsValidEmail(email)) return base::Fail(messages::kInvalidEmailAddress);
  KV_RETURN_IF_ERROR(CheckEmailLength(email));
  base::Result<db::User> holder = db::Mgr->GetUserByEmail(email);
  if (holder) return base::Fail(messages::kEmailTaken);
  if (!holder.error().IsNotFound()) return base::Fail(holder.error());
  return email;
}

// An audit event of the request of `ctx` (the bare event when it has none).
audit::Event Event(const RequestContext& ctx, std::string_view type, std::int64_t now,
                   std::string detail = "{}") {
  if (base::Result<http::Context*> http = request::RequestContextFromContext(ctx)) {
    return AuditEvent(**http, type, now, 0, std::move(detail));
  }
  audit::Event event;
  event.type = type;
  event.time = now;
  event.detail = std::move(detail);
  return event;
}

base::Status SetBlocked(const RequestContext& ctx, const model::UserIdInput& params, bool blocked,
                        std::int64_t now) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  KV_ASSIGN_OR_RETURN(const std::uint64_t id, ParseUserId(params.id));
  base::Result<db::User> user = db::GetUserById(*db::Mgr, id);
  if (!user && user.error().IsNotFound()) return base::Fail(messages::kNoSuchUser);
  KV_RETURN_IF_ERROR(user);
  base::Status set =
      db::SetBlocked(*db::Mgr, *user, blocked, now,
                     audit::With({Event(ctx, blocked ? audit::kBlocked : audit::kUnblocked, now)}));
  if (!set && set.error().IsNotFound()) return base::Fail(messages::kNoSuchUser);
  KV_RETURN_IF_ERROR(set);
  // The flag first: a sign-in that starts from here on is refused, and the
  // sessions started before end now.
  if (blocked) KV_RETURN_IF_ERROR(session::EndUserSessions(std::to_string(id), "", false, now));
  AuditAdmin(ctx, blocked ? "blockUser" : "unblockUser", now,
             audit::Detail({{"userID", std::to_string(id)}}));
  return {};
}

// The user's rows go in one transaction; then every session of the id ends
// (after the row is gone, so no sign-in can start another).
base::Status Remove(const RequestContext& ctx, const db::User& user, std::int64_t now, std::string_view by) {
  base::Status deleted = db::DeleteUser(
      *db::Mgr, user, audit::With({Event(ctx, audit::kDeleted, now, audit::Detail({{"by", by}}))}));
  if (!deleted && deleted.error().IsNotFound()) return base::Fail(messages::kNoSuchUser);
  KV_RETURN_IF_ERROR(deleted);
  return session::EndUserSessions(IdText(user), "", false, now);
}

}  // namespace

// The account is stored as a sign-up's, with the address established (no
// sign-up may take it over); `verified` counts the address as verified at
// once. With `invite` the user is mailed a reset link, which sets the first
// password. A password and an invitation together are refused.
base::Result<model::User> AdminCreateUser(const RequestContext& ctx,
                                          const model::AdminCreateUserInput& params, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  const bool invite = params.invite.value_or(false);
  if (invite && params.password) return base::Fail(messages::kPasswordOrInvite);
  KV_ASSIGN_OR_RETURN(const std::string email, FreeAddress(params.email));
  KV_RETURN_IF_ERROR(CheckProfileFields(params.first_name, params.last_name, std::nullopt));

  db::User user;
  user.Email = email;
  user.FirstName = params.first_name.value_or("");
  user.LastName = params.last_name.value_or("");
  user.SignupMethod = enums::String(enums::SignupMethod::kBasicAuth);
  user.EmailVerifiedAt = params.verified.value_or(false) ? now : 0;
  if (params.password) {
    KV_RETURN_IF_ERROR(CheckNewPassword(*params.password));
    KV_ASSIGN_OR_RETURN(user.Password, passwords::HashPassword(*params.password));
  }
  // ID 0: an insert, which fails on the unique address if one came meanwhile.
  KV_ASSIGN_OR_RETURN(
      db::User saved,
      db::Mgr->UpdateUser(
          user, audit::With({Event(ctx, audit::kUserCreated, now, audit::Detail({{"method", "admin"}}))})));
  KV_RETURN_IF_ERROR(db::Mgr->MarkEstablished(saved.ID));
  if (invite) {
    const std::string host(http->GetHeader("Host"));
    const std::string_view purpose = enums::String(enums::VerificationType::kForgotPassword);
    KV_ASSIGN_OR_RETURN(std::string token, IssueVerification(email, purpose, host, now));
    mail::QueueForgotPasswordMail(email, std::move(token), host);
  }
  AuditAdmin(ctx, "adminCreateUser", now,
             audit::Detail({{"userID", IdText(saved)}, {"invite", invite ? "true" : "false"}}));
  return graph::model::UserFromRecord(saved);
}

// Fields left out stay. A new address ends the user's sessions (their tokens
// name the old one) and drops the old address's pending requests.
base::Result<model::User> AdminUpdateUser(const RequestContext& ctx,
                                          const model::AdminUpdateUserInput& params, std::int64_t now) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  KV_ASSIGN_OR_RETURN(db::User user, UserById(params.id));
  KV_RETURN_IF_ERROR(CheckProfileFields(params.first_name, params.last_name, params.image));
  const std::string old_email = user.Email;
  if (params.email && LowerCaseEmail(*params.email) != user.Email) {
    KV_ASSIGN_OR_RETURN(user.Email, FreeAddress(*params.email));
  }
  if (params.first_name) user.FirstName = *params.first_name;
  if (params.last_name) user.LastName = *params.last_name;
  if (params.image) user.Image = *params.image;
  if (params.verified)
    user.EmailVerifiedAt = !*params.verified ? 0 : user.EmailVerifiedAt > 0 ? user.EmailVerifiedAt : now;
  KV_ASSIGN_OR_RETURN(const db::User saved, db::Mgr->UpdateUser(user));
  KV_RETURN_IF_ERROR(db::Mgr->MarkEstablished(saved.ID));
  if (saved.Email != old_email) {
    KV_RETURN_IF_ERROR(db::Mgr->DeleteToken(old_email));
    KV_RETURN_IF_ERROR(session::EndUserSessions(IdText(saved), "", false, now));
  }
  AuditAdmin(ctx, "adminUpdateUser", now, audit::Detail({{"userID", IdText(saved)}}));
  return graph::model::UserFromRecord(saved);
}

base::Result<model::Response> BlockUser(const RequestContext& ctx, const model::UserIdInput& params,
                                        std::int64_t now) {
  KV_RETURN_IF_ERROR(SetBlocked(ctx, params, true, now));
  return model::Response{std::string(messages::kBlockedUser)};
}

base::Result<model::Response> UnblockUser(const RequestContext& ctx, const model::UserIdInput& params,
                                          std::int64_t now) {
  KV_RETURN_IF_ERROR(SetBlocked(ctx, params, false, now));
  return model::Response{std::string(messages::kUnblockedUser)};
}

base::Result<model::Response> DeleteUser(const RequestContext& ctx, const model::UserIdInput& params,
                                         std::int64_t now) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  KV_ASSIGN_OR_RETURN(const db::User user, UserById(params.id));
  KV_RETURN_IF_ERROR(Remove(ctx, user, now, "admin"));
  AuditAdmin(ctx, "deleteUser", now, audit::Detail({{"userID", IdText(user)}}));
  return model::Response{std::string(messages::kDeletedUser)};
}

// The signed-in caller's own account. One with a password needs it, and a
// wrong one counts as a failed attempt as at login; the cookie goes too.
base::Result<model::Response> DeleteAccount(const RequestContext& ctx,
                                            const model::DeleteAccountInput& params, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  KV_ASSIGN_OR_RETURN(const Caller caller, LiveCaller(ctx, now, UnreadableSession::kStoreError));
  KV_ASSIGN_OR_RETURN(const db::User user, CallerRecord(caller));
  if (!user.Password.empty()) {
    if (!params.password) return base::Fail(messages::kPasswordRequired);
    KV_RETURN_IF_ERROR(limits::CheckPasswordOperation(*http));
    KV_RETURN_IF_ERROR(limits::BeginPasswordAttempt(*http, user.Email));
    if (base::Status match = passwords::ComparePassword(user.Password, *params.password); !match) {
      if (match.error().code() == base::ErrorCode::kBusy) return base::Fail(match.error());
      return base::Fail(messages::kInvalidPassword);
    }
    limits::PasswordMatched(*http, user.Email);
  }
  KV_RETURN_IF_ERROR(Remove(ctx, user, now, "user"));
  cookies::DeleteCookie(*http);
  return model::Response{std::string(messages::kDeletedAccount)};
}

}  // namespace keyvane::resolvers
