/*
 * Turns a request's access token into a checked caller, and a proven user into a new session. On
 * the way in, ReadAccessToken verifies the token, LiveSession asks the session store whether its
 * session still stands, and CallerRecord loads the matching database row. On the way out,
 * BeginSignIn either issues a second-factor challenge or goes through CompleteSignIn and SignIn to
 * StartSession, which stores the session before the audit record and the cookie are written. The
 * session id ties these together: it is in both tokens, the stored record and the sign-in's audit
 * event.
 */
#include "server/resolvers/session_helpers.h"

#include <utility>

#include "base/status_macros.h"
#include "base/utf8.h"
#include "http/context.h"
#include "jwt/jwt.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/enum/enums.h"
#include "server/graph/model/convert.h"
#include "server/limits/limits.h"
#include "server/session/session.h"
#include "server/cookies/cookie.h"
#include "server/request/credentials.h"
#include "server/request/request_context.h"
#include "server/telemetry/telemetry.h"

namespace keyvane::resolvers {

std::string IdText(const db::User& user) { return std::to_string(user.ID); }

// Proves only what the token itself says; whether its session was revoked is for LiveCaller to
// find out. The claim mismatch is tested first, so kAccept cannot let a token of another kind
// through.
base::Result<Caller> ReadAccessToken(const http::Context& http, std::int64_t now, ExpiredToken expired) {
  KV_ASSIGN_OR_RETURN(std::string token, request::GetAuthToken(http));
  jwt::VerifyResult<tokens::UserAuthClaim> verified = tokens::VerifyAuthToken(token, now);
  // Signed by us for another audience (a mailed token) or issuer: a token of another kind.
  if (verified.error && verified.error->Has(jwt::kClaimMismatch)) return base::Fail(messages::kUnauthorized);
  // kAccept forgives expiry only when it is the sole error; a token that is expired and also fails
  // another check is still refused.
  if (verified.error && !(expired == ExpiredToken::kAccept && verified.error->OnlyExpired())) {
    return base::Fail(verified.error->message());
  }
  // A refresh token from StartSession is signed the same way and carries the same session id, so
  // only its type tells it from an access token.
  if (verified.claims.token_type != enums::String(enums::TokenType::kAccessToken)) {
    return base::Fail(messages::kUnauthorized);
  }
  return Caller{std::move(token), std::move(verified.claims)};
}

base::Result<db::User> CallerRecord(const Caller& caller) {
  base::Result<db::User> user = db::Mgr->GetUserByEmail(caller.claims.email);
  if (!user) return user;
  // The lookup goes by email, so the row found may be another account that now holds the address;
  // the id must agree as well.
  if (IdText(*user) != caller.claims.id) return base::Fail(messages::kUnauthorized);
  if (user->Blocked) return base::Fail(messages::kUserBlocked);
  return user;
}

// Counts a store error as no session. Use LiveSession where the two must be told apart.
bool HasLiveSession(std::string_view user_id, const tokens::UserAuthClaim& claims, std::int64_t now) {
  return LiveSession(user_id, claims, now).value_or(false);
}

base::Result<Caller> LiveCaller(const http::Context& http, std::int64_t now, UnreadableSession unreadable) {
  KV_ASSIGN_OR_RETURN(Caller caller, ReadAccessToken(http, now));
  base::Result<bool> live = LiveSession(caller.claims.id, caller.claims, now);
  // With any other choice a store failure falls through to the next line and reads as
  // kUnauthorized.
  if (!live && unreadable == UnreadableSession::kStoreError) return base::Fail(live.error());
  if (!live.value_or(false)) return base::Fail(messages::kUnauthorized);
  return caller;
}

base::Result<Caller> LiveCaller(const RequestContext& ctx, std::int64_t now, UnreadableSession unreadable) {
  KV_ASSIGN_OR_RETURN(const http::Context* const http, request::RequestContextFromContext(ctx));
  return LiveCaller(*http, now, unreadable);
}

// Gives true or false for a store that answered, and an error when the session lookup fails. For
// claims with a session id, UseSession alone decides and `exp` is not looked at here. Without one,
// `exp` is checked: 1000 still passes at `now` 1000 and fails at 1001, while 0 skips the check.
base::Result<bool> LiveSession(std::string_view user_id, const tokens::UserAuthClaim& claims,
                               std::int64_t now) {
  if (!claims.sid.empty()) {
    KV_ASSIGN_OR_RETURN(const std::optional<session::Session> used,
                        session::UseSession(user_id, claims.sid, now));
    return used.has_value();
  }
  // Made before sessions had ids: only until it expires, and only while the
  // user's latest sign-in is as old (a later one stored a refresh token with a "sid").
  if (claims.exp != 0 && claims.exp < now) return false;
  const std::string stored = session::GetToken(user_id);
  if (stored.empty()) return false;
  jwt::VerifyResult<tokens::UserAuthClaim> refresh = tokens::VerifyAuthToken(stored, now);
  // A stored token that no longer verifies at `now` also ends the old session.
  return refresh.ok() && refresh.claims.sid.empty() && refresh.claims.id == user_id;
}

// The client address of the abuse limits: the socket's peer, or what a proxy
// in TRUSTED_PROXIES reports for it.
std::string ClientAddress(const http::Context& http) { return limits::ClientOf(http); }

// The client chooses this header's length, and the value goes into session and audit records, so
// it is cut to kMaxUserAgentBytes.
std::string UserAgent(const http::Context& http) {
  std::string_view agent = http.GetHeader("User-Agent");
  if (agent.size() <= session::kMaxUserAgentBytes) return std::string(agent);
  // Never half a UTF-8 sequence.
  return std::string(agent.substr(0, base::Utf8CutBefore(agent, session::kMaxUserAgentBytes)));
}

// Makes both tokens before storing anything, so a failure in either leaves no session behind. The
// refresh token goes to the store only; the caller gets the access token.
base::Result<tokens::AuthToken> StartSession(const http::Context& http, const tokens::UserAuthInfo& info,
                                             std::int64_t now, std::string* sid_out) {
  KV_ASSIGN_OR_RETURN(std::string sid, session::NewSessionId());
  KV_ASSIGN_OR_RETURN(const tokens::AuthToken refresh,
                      tokens::CreateAuthToken(info, enums::TokenType::kRefreshToken, sid, now));
  KV_ASSIGN_OR_RETURN(tokens::AuthToken access,
                      tokens::CreateAuthToken(info, enums::TokenType::kAccessToken, sid, now));

  session::Session record;
  record.id = std::move(sid);
  record.user_id = info.id;
  record.created_at = record.last_used_at = now;
  // The session lasts as long as the refresh token, not the access token.
  record.expires_at = refresh.expires_at;
  record.user_agent = UserAgent(http);
  record.client_address = ClientAddress(http);
  KV_RETURN_IF_ERROR(session::StartSession(record, refresh.token));
  // Read from the record because `sid` was moved into it; set only once the session is stored.
  if (sid_out) *sid_out = record.id;
  return access;
}

// Does not ask for a second factor: BeginSignIn or whoever calls this must have settled that.
// `method` only reaches the audit detail.
base::Result<model::AuthResponse> SignIn(http::Context& http, const db::User& user, std::string message,
                                         std::int64_t now, std::string_view method) {
  // Every sign-in comes here: a blocked user gets no session by any path.
  if (user.Blocked) return base::Fail(messages::kUserBlocked);
  std::string sid;
  KV_ASSIGN_OR_RETURN(const tokens::AuthToken access,
                      StartSession(http, {user.Email, IdText(user)}, now, &sid));

  audit::Event signed_in =
      AuditEvent(http, audit::kSignedIn, now, user.ID, audit::Detail({{"method", method}}));
  // AuditEvent does not fill in the session id, so it is added here.
  signed_in.session_id = sid;
  // A database that cannot take the record (full, failing) does not stop the
  // sign-in, which needs only a read of it: the failure is logged.
  (void)audit::Record(signed_in, &user);
  telemetry::SessionStarted();

  model::AuthResponse response;
  response.message = std::move(message);
  response.access_token = access.token;
  response.access_token_expires_at = access.expires_at;
  response.user = graph::model::UserFromRecord(user);
  // Comes last, so a browser gets the cookie only for a session that was stored.
  cookies::SetCookie(http, access.token);
  return response;
}

// Only builds the event; the caller passes it to audit::Record.
audit::Event AuditEvent(const http::Context& http, std::string_view type, std::int64_t now,
                        std::uint64_t user_id, std::string detail, bool success) {
  audit::Event event;
  event.time = now;
  event.type = type;
  event.user_id = user_id;
  event.client_address = ClientAddress(http);
  event.user_agent = UserAgent(http);
  event.outcome = success ? "success" : "failure";
  event.detail = std::move(detail);
  return event;
}

// Returns nothing, so a missing request context or a failed record cannot change the answer of the
// operation. The field "rotateSigningKey" is recorded as "admin.rotateSigningKey", with user id 0
// since no user record is involved.
void AuditAdmin(const std::any& ctx, std::string_view field, std::int64_t now, std::string detail) {
  base::Result<http::Context*> http = request::RequestContextFromContext(ctx);
  if (!http) return;
  (void)audit::Record(AuditEvent(**http, "admin." + std::string(field), now, 0, std::move(detail)));
}

// Call this once the first proof, such as the password, has been accepted.
base::Result<model::AuthResponse> BeginSignIn(http::Context& http, const db::User& user,
                                              mfa::SignInOrigin origin, std::int64_t now,
                                              std::string_view method) {
  // A failed lookup ends the sign-in; treating it as "no second factor" would let the user in
  // without one.
  KV_ASSIGN_OR_RETURN(const bool has_mfa, mfa::HasSecondFactor(user.ID));
  if (!has_mfa) return CompleteSignIn(http, user, origin, false, now, method);
  KV_ASSIGN_OR_RETURN(std::string token, mfa::IssueChallenge(http, user, origin, now, method));
  // No session or cookie exists yet, so the reply carries the challenge token and no access token.
  model::AuthResponse response;
  response.message = std::string(messages::kMfaRequired);
  response.mfa_required = true;
  response.mfa_token = std::move(token);
  return response;
}

base::Result<model::AuthResponse> CompleteSignIn(http::Context& http, const db::User& user,
                                                 mfa::SignInOrigin origin, bool has_mfa, std::int64_t now,
                                                 std::string_view method) {
  // Stays empty for an origin other than the two below.
  std::string message;
  if (origin == mfa::SignInOrigin::kLogin) message = messages::kLoggedIn;
  if (origin == mfa::SignInOrigin::kVerifyEmail) message = messages::kEmailVerified;
  KV_ASSIGN_OR_RETURN(model::AuthResponse response, SignIn(http, user, std::move(message), now, method));
  response.mfa_required = false;
  // SignIn sets `user` on success, so it can be dereferenced. The flag comes from the caller,
  // which already knows the answer.
  response.user->has_mfa = has_mfa;
  // This browser has proven the password: its later attempts get a budget of their own.
  if (origin == mfa::SignInOrigin::kLogin) limits::RememberDevice(http, user.Email);
  return response;
}

}  // namespace keyvane::resolvers
