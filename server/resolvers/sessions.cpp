// Sessions, RevokeSession and RevokeUserSessions: the caller's sessions,
// listed and ended one by one, and the administrator's way to end every
// session of a user.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/resolvers/admin.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/session_helpers.h"
#include "server/session/session.h"
#include "server/cookies/cookie.h"
#include "server/request/request_context.h"

namespace keyvane::resolvers {
namespace {

std::optional<std::string> Unless(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A user known by its id alone (what an event about its sessions carries).
db::User UserWithId(std::string_view id) {
  db::User user;
  user.ID = std::strtoull(std::string(id).c_str(), nullptr, 10);
  return user;
}

bool IsUserIdText(std::string_view id) {
  if (id.empty() || id.size() > 20) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The caller's live sessions, newest first; `current` marks the one of the
// request's token (none for a token made before sessions had ids).
base::Result<std::vector<model::Session>> Sessions(const RequestContext& ctx, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(const Caller caller, LiveCaller(ctx, now));
  KV_ASSIGN_OR_RETURN(std::vector<session::Session> listed, session::ListSessions(caller.claims.id, now));
  std::vector<model::Session> sessions;
  sessions.reserve(listed.size());
  for (session::Session& s : listed) {
    sessions.push_back({.id = s.id,
                        .created_at = s.created_at,
                        .last_used_at = s.last_used_at,
                        .user_agent = Unless(std::move(s.user_agent)),
                        .client_address = Unless(std::move(s.client_address)),
                        .current = s.id == caller.claims.sid});
  }
  return sessions;
}

// Ends one of the caller's own sessions, the current one included (its cookie
// is then cleared too). An id that names no live session of the caller
// answers "session not found", whoever's it may be.
base::Result<model::Response> RevokeSession(const RequestContext& ctx,
                                            const model::RevokeSessionInput& params, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  KV_ASSIGN_OR_RETURN(const Caller caller, LiveCaller(*http, now, UnreadableSession::kStoreError));
  KV_ASSIGN_OR_RETURN(const bool ended, session::EndSession(caller.claims.id, params.id, now));
  if (!ended) return base::Fail(messages::kSessionNotFound);
  if (params.id == caller.claims.sid) cookies::DeleteCookie(*http);
  audit::Event revoked = AuditEvent(*http, audit::kSessionRevoked, now, UserWithId(caller.claims.id).ID);
  revoked.session_id = params.id;
  const db::User user = UserWithId(caller.claims.id);
  (void)audit::Record(revoked, &user);
  return model::Response{std::string(messages::kSessionRevoked)};
}

// The administrator ends every session of the user `params.id` (a user
// without sessions, or without an account, has nothing to end). An id that
// is not a user's id text (decimal digits) is refused.
base::Result<model::Response> RevokeUserSessions(const RequestContext& ctx,
                                                 const model::RevokeUserSessionsInput& params,
                                                 std::int64_t now) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  if (!IsUserIdText(params.id)) return base::Fail(messages::kInvalidUserId);
  KV_RETURN_IF_ERROR(session::EndUserSessions(params.id, "", false, now));
  AuditAdmin(ctx, "revokeUserSessions", now, audit::Detail({{"userID", params.id}}));
  if (auto http = request::RequestContextFromContext(ctx)) {
    const db::User user = UserWithId(params.id);
    (void)audit::Record(
        AuditEvent(**http, audit::kSessionRevoked, now, user.ID, audit::Detail({{"by", "admin"}})), &user);
  }
  return model::Response{std::string(messages::kSessionsRevoked)};
}

}  // namespace keyvane::resolvers
