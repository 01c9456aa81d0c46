// Sessions: what the resolvers that open a session (login, sign-up while email
// verification is off, email verification by API and by link, OAuth sign-in)
// and those that need one (logout, token, profile, profile update, the
// session queries) share.
//
// Every sign-in starts a session of its own with a random id. Its tokens, the
// access token the client holds (session cookie or Authorization header) and
// the refresh token the store keeps under the user's id text (the latest
// one), carry that id in their "sid" claim, and a call is served only while
// the token's own session is live: not ended (logout, revocation, password
// reset or change, email change), used within SESSION_IDLE_DAYS, and not past
// its refresh token's year.
//
// A token without "sid" was made before sessions had ids. It counts while it
// has not expired and the user's latest sign-in is older than session ids (the
// stored refresh token has no "sid" either); renewing it starts a session.
//
//   // opening one, "exactly like a login":
//   base::Result<model::AuthResponse> r = SignIn(*http, user, std::string(messages::kLoggedIn), now);
//
//   // needing one:
//   KV_ASSIGN_OR_RETURN(const Caller caller, LiveCaller(ctx, now));
//
// Every function that needs the time takes it as `now` (Unix seconds): the
// request's time, or a pinned one in tests.
//
// Thread safety: every function is safe for concurrent use; the ones that
// write the response take the http::Context's mutex for that (root fields of
// one query share a response), so do not call them holding it.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/audit/audit.h"
#include "server/db/user.h"
#include "server/mfa/mfa.h"
#include "server/resolvers/resolvers.h"
#include "server/tokens/auth_token.h"

namespace http {
class Context;
}  // namespace http

namespace keyvane::resolvers {

// `Token` renews an access token with this much time left, or less.
inline constexpr std::int64_t kRenewWithinSeconds = 5 * 60;

// The user's id text: the record's ID in decimal. It is the GraphQL `id`, the
// tokens' "id" claim and the key of the session entry.
std::string IdText(const db::User& user);

// The caller's access token, read from the request and verified.
struct Caller {
  std::string token;             // as presented
  tokens::UserAuthClaim claims;  // its payload
};

// Whether ReadAccessToken accepts a token whose only fault is its expiry
// (token renewal does; nothing else should).
enum class ExpiredToken { kRefuse, kAccept };

// Reads the request's access token (request::GetAuthToken: the session cookie,
// else the Authorization header) and verifies it at `now`. Errors, the first
// that applies: GetAuthToken's ("unauthorized" when there is no token);
// VerifyAuthToken's message (bad signature, malformed, expired unless
// `expired` is kAccept and expiry is the only fault); messages::kUnauthorized when the
// token's "token_type" is not "access_token" (a refresh token or a mailed
// verification token must not stand in for one). Reads only the request.
base::Result<Caller> ReadAccessToken(const http::Context& http, std::int64_t now,
                                     ExpiredToken expired = ExpiredToken::kRefuse);

// The caller's record: the user found by the token's "email" claim, which
// must be the token's own user (the record's id text equals the "id" claim).
// An address can pass to another user (a change of address, then a sign-up
// with the old one); the old token must not act for the new owner.
// Errors: the lookup's, unchanged ("record not found"); messages::kUnauthorized when
// the record found is another user's; messages::kUserBlocked when it is blocked.
base::Result<db::User> CallerRecord(const Caller& caller);

// Whether the caller of `claims` has a live session as user `user_id` at
// `now` (see above); a use records the session's last use (at most once a
// minute). Fails with "session store unavailable" when the session cannot be
// read (for the operations that go on to write the store).
base::Result<bool> LiveSession(std::string_view user_id, const tokens::UserAuthClaim& claims,
                               std::int64_t now);
// LiveSession where a failed read counts as no session.
bool HasLiveSession(std::string_view user_id, const tokens::UserAuthClaim& claims, std::int64_t now);

// What LiveCaller answers when the caller's session cannot be read.
enum class UnreadableSession {
  kUnauthorized,  // messages::kUnauthorized, as for no session
  kStoreError,  // the store's error ("session store unavailable"), for operations that go on to end sessions
};

// The opening step of the resolvers that act for a signed-in caller: the
// caller of the request's access token at `now` (ReadAccessToken), when the
// token's session (its "sid" claim; see LiveSession) is live. Errors, the
// first that applies: ReadAccessToken's; per `unreadable` when the session
// cannot be read; messages::kUnauthorized when it is not live.
base::Result<Caller> LiveCaller(const http::Context& http, std::int64_t now,
                                UnreadableSession unreadable = UnreadableSession::kUnauthorized);
// LiveCaller for the request of a resolver's context; the errors of
// request::RequestContextFromContext come first.
base::Result<Caller> LiveCaller(const RequestContext& ctx, std::int64_t now,
                                UnreadableSession unreadable = UnreadableSession::kUnauthorized);

// The client's address as a session records it.
std::string ClientAddress(const http::Context& http);
// The first bytes (at most 256, never half a UTF-8 sequence) of the request's User-Agent.
std::string UserAgent(const http::Context& http);

// Starts a new session of `user` for the client of `http` as of `now`: makes
// the session id, the refresh token (stored under the user's id text) and the
// access token, both with the id in "sid". Gives the access token. Errors
// (nothing stored): the signing error of CreateAuthToken; "session store
// unavailable". The session's id goes to `sid` when given.
base::Result<tokens::AuthToken> StartSession(const http::Context& http, const tokens::UserAuthInfo& user,
                                             std::int64_t now, std::string* sid = nullptr);

// Signs `user` in, as a login does: starts a new session (StartSession) and
// puts its access token into the session cookie of the response. Gives the AuthResponse of `message`, the access
// token, its expiry and the user with all nine fields.
// Errors (nothing is stored and no cookie set): messages::kUserBlocked for a
// blocked user; the signing error of
// CreateAuthToken; "session store unavailable" when the store cannot be
// written. The sign-in is recorded in the audit trail with `method`
// ("password", "link", "google", "github").
base::Result<model::AuthResponse> SignIn(http::Context& http, const db::User& user, std::string message,
                                         std::int64_t now, std::string_view method = "password");

// An audit event of `type` about the request of `http` at `now`: its client
// address and user agent filled in.
audit::Event AuditEvent(const http::Context& http, std::string_view type, std::int64_t now,
                        std::uint64_t user_id = 0, std::string detail = "{}", bool success = true);

// Records the administrator's operation `field` ("admin.<field>"), with
// `detail`.
void AuditAdmin(const std::any& ctx, std::string_view field, std::int64_t now, std::string detail = "{}");

// The answer of a first factor (a password, a mailed link, a provider) that
// was right. A user without a second factor (mfa::HasSecondFactor) is signed
// in by CompleteSignIn; for one with a factor nothing is signed in: the answer
// is messages::kMfaRequired with mfaRequired true and the challenge's token
// (mfa::IssueChallenge), no access token, no cookie, no session. Errors:
// the factor lookup's; IssueChallenge's; CompleteSignIn's.
base::Result<model::AuthResponse> BeginSignIn(http::Context& http, const db::User& user,
                                              mfa::SignInOrigin origin, std::int64_t now,
                                              std::string_view method = "password");

// The sign-in once every factor is proven, the same whichever factor came
// last: SignIn with the message of `origin` (messages::kLoggedIn,
// kEmailVerified, or none for a provider), mfaRequired false, the user's
// hasMfa as given, and after a password a fresh device cookie
// (limits::RememberDevice). `method` goes to SignIn's audit record.
base::Result<model::AuthResponse> CompleteSignIn(http::Context& http, const db::User& user,
                                                 mfa::SignInOrigin origin, bool has_mfa, std::int64_t now,
                                                 std::string_view method = "password");

}  // namespace keyvane::resolvers
