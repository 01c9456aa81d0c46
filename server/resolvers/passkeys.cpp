// Passkeys: registering them (signed in), signing in with one (no password),
// and listing, renaming and deleting the caller's own. The ceremonies
// themselves are server/mfa/passkeys.h's.
#include <string>
#include <utility>
#include <vector>

#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/audit/audit.h"
#include "server/db/db.h"
#include "server/db/passkey_store.h"
#include "server/limits/limits.h"
#include "server/mfa/passkeys.h"
#include "server/request/request_context.h"
#include "server/resolvers/input_bounds.h"
#include "server/resolvers/lower_case.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/session_helpers.h"
#include "server/resolvers/store_errors.h"

namespace keyvane::resolvers {
namespace {

// The signed-in caller's record and the client the ceremony limits count.
struct Signed {
  db::User user;
  std::string client;
};

base::Result<Signed> SignedInCaller(const RequestContext& ctx, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  KV_ASSIGN_OR_RETURN(const Caller caller, LiveCaller(*http, now));
  KV_ASSIGN_OR_RETURN(db::User user, CallerRecord(caller));
  return Signed{std::move(user), limits::ClientKeyOf(*http)};
}

model::Passkey ToModel(const db::Passkey& p) {
  return model::Passkey{
      .id = p.id,
      .name = p.name,
      .created_at = p.created_at,
      .last_used_at = p.last_used_at != 0 ? std::optional<int64_t>(p.last_used_at) : std::nullopt,
      .transports = p.transports,
      .disabled = p.disabled_at != 0};
}

// Audit event types of passkeys, beside those of audit.h.
constexpr std::string_view kPasskeyAdded = "user.passkey_added";
constexpr std::string_view kPasskeyRemoved = "user.passkey_removed";

// A passkey id as registration makes them (32 lower-case hex characters).
bool IsPasskeyId(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

base::Result<std::string> BeginPasskeyRegistration(const RequestContext& ctx, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(const Signed caller, SignedInCaller(ctx, now));
  return mfa::BeginRegistration(caller.user, caller.client);
}

base::Result<model::Response> FinishPasskeyRegistration(const RequestContext& ctx,
                                                        const model::FinishPasskeyRegistrationInput& params,
                                                        std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  KV_ASSIGN_OR_RETURN(const Signed caller, SignedInCaller(ctx, now));
  KV_ASSIGN_OR_RETURN(const db::Passkey added, mfa::FinishRegistration(caller.user, params.credential,
                                                                       params.name, caller.client, now));
  audit::Record(AuditEvent(*http, kPasskeyAdded, now, caller.user.ID,
                           audit::Detail({{"passkey", added.id}, {"name", added.name}})),
                &caller.user);
  return model::Response{std::string(messages::kPasskeyRegistered)};
}

// With an address, the options name that account's passkeys; an unknown
// address answers as login does.
base::Result<std::string> BeginPasskeyLogin(const RequestContext& ctx,
                                            const model::BeginPasskeyLoginInput& params) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  const std::string client = limits::ClientKeyOf(*http);
  if (!params.email) return mfa::BeginLogin(nullptr, client);
  const std::string email = LowerCaseEmail(*params.email);
  KV_RETURN_IF_ERROR(CheckEmailLength(email));
  base::Result<db::User> user = db::Mgr->GetUserByEmail(email);
  if (!user) return base::Fail(NotFoundAs(user.error(), messages::kUserNotFound));
  return mfa::BeginLogin(&*user, client);
}

namespace {

// The sign-in of FinishPasskeyLogin, its refusals not yet recorded.
base::Result<model::AuthResponse> PasskeySignIn(http::Context& http_context,
                                                const model::FinishPasskeyLoginInput& params,
                                                std::int64_t now) {
  http::Context* const http = &http_context;
  KV_ASSIGN_OR_RETURN(const db::Passkey passkey,
                      mfa::FinishLogin(params.credential, std::nullopt, mfa::Verification::kRequired,
                                       limits::ClientKeyOf(*http), now));
  base::Result<std::string> email = db::UserEmailById(*db::Mgr, passkey.user_id);
  if (!email) return base::Fail(NotFoundAs(email.error(), messages::kUserNotFound));
  base::Result<db::User> user = db::Mgr->GetUserByEmail(*email);
  if (!user) return base::Fail(NotFoundAs(user.error(), messages::kUserNotFound));
  // A passkey older than the account was a deleted account's whose id came back (SQLite reuses
  // the highest rowid): it signs nobody in.
  if (passkey.created_at < user->CreatedAt) return base::Fail(messages::kPasskeyNotRegistered);
  if (user->EmailVerifiedAt <= 0) return base::Fail(messages::kEmailNotVerified);
  base::Result<model::AuthResponse> signed_in =
      SignIn(*http, *user, std::string(messages::kLoggedIn), now, "passkey");
  if (signed_in) limits::RememberDevice(*http, user->Email);
  return signed_in;
}

}  // namespace

// Signs in the passkey's owner exactly as a login with the password would:
// the same checks of the account after the credential, then the session
// (recorded with the method "passkey"). A refusal is recorded as a failed
// sign-in with its reason.
base::Result<model::AuthResponse> FinishPasskeyLogin(const RequestContext& ctx,
                                                     const model::FinishPasskeyLoginInput& params,
                                                     std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  base::Result<model::AuthResponse> answer = PasskeySignIn(*http, params, now);
  if (!answer) {
    const base::Error& error = answer.error();
    audit::Record(AuditEvent(
        *http, audit::kSignInFailed, now, 0,
        audit::Detail(
            {{"method", "passkey"},
             {"reason", error.IsInternal() ? messages::kInternalError : std::string_view(error.message())}}),
        false));
  }
  return answer;
}

base::Result<std::vector<model::Passkey>> Passkeys(const RequestContext& ctx, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(const Signed caller, SignedInCaller(ctx, now));
  KV_ASSIGN_OR_RETURN(const std::vector<db::Passkey> held, db::ListPasskeys(*db::Mgr, caller.user.ID));
  std::vector<model::Passkey> out;
  out.reserve(held.size());
  for (const db::Passkey& p : held) out.push_back(ToModel(p));
  return out;
}

base::Result<model::Response> RenamePasskey(const RequestContext& ctx,
                                            const model::RenamePasskeyInput& params, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(const Signed caller, SignedInCaller(ctx, now));
  KV_ASSIGN_OR_RETURN(const std::string name, mfa::PasskeyName(params.name));
  if (!IsPasskeyId(params.id)) return base::Fail(messages::kPasskeyNotFound);
  KV_ASSIGN_OR_RETURN(const bool renamed, db::RenamePasskey(*db::Mgr, caller.user.ID, params.id, name));
  if (!renamed) return base::Fail(messages::kPasskeyNotFound);
  return model::Response{std::string(messages::kPasskeyRenamed)};
}

base::Result<model::Response> DeletePasskey(const RequestContext& ctx,
                                            const model::DeletePasskeyInput& params, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(const Signed caller, SignedInCaller(ctx, now));
  if (!IsPasskeyId(params.id)) return base::Fail(messages::kPasskeyNotFound);
  KV_ASSIGN_OR_RETURN(const bool deleted, db::DeletePasskey(*db::Mgr, caller.user.ID, params.id));
  if (!deleted) return base::Fail(messages::kPasskeyNotFound);
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  audit::Record(
      AuditEvent(*http, kPasskeyRemoved, now, caller.user.ID, audit::Detail({{"passkey", params.id}})),
      &caller.user);
  return model::Response{std::string(messages::kPasskeyDeleted)};
}

}  // namespace keyvane::resolvers
