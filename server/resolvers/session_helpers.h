// Sessions: what the resolvers that open a session (login, sign-up while email
// verification is off, email verification by API and by link, OAuth sign-in)
// and those that need one (logout, token, profile, profile update) share.
//
// A session is two things: the refresh token that the session store keeps
// under the user's id text (never shown, never compared: a non-empty entry
// means the session is live), and the access token the client holds in the
// session cookie or sends in the Authorization header.
//
//   // opening one, "exactly like a login":
//   base::Result<model::AuthResponse> r = SignIn(*http, user, "Logged in successfully");
//
//   // needing one:
//   base::Result<Caller> caller = ReadAccessToken(*http, jwt::UnixNow());
//   if (!caller) return base::Fail(caller.error());
//   if (!HasSession(caller->claims.id)) return base::Fail(std::string(kUnauthorized));
//
// The overloads that take `now` (Unix seconds) let tests pin the clock; the
// others read the system clock.
//
// Thread safety: every function is safe for concurrent use; the ones that
// write the response take the http::Context's mutex for that (root fields of
// one query share a response), so do not call them holding it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/db/user.h"
#include "server/resolvers/resolvers.h"
#include "server/utils/auth_token.h"

namespace http {
class Context;
}  // namespace http

namespace keyvane::resolvers {

// The error of a caller without a live session or without a usable token.
inline constexpr std::string_view kUnauthorized = "unauthorized";

// `Token` renews an access token with this much time left, or less.
inline constexpr std::int64_t kRenewWithinSeconds = 5 * 60;

// The user's id text: the record's ID in decimal. It is the GraphQL `id`, the
// tokens' "id" claim and the key of the session entry.
std::string IdText(const db::User& user);

// The caller's access token, read from the request and verified.
struct Caller {
  std::string token;            // as presented
  utils::UserAuthClaim claims;  // its payload
};

// Whether ReadAccessToken accepts a token whose only fault is its expiry
// (token renewal does; nothing else should).
enum class ExpiredToken { kRefuse, kAccept };

// Reads the request's access token (utils::GetAuthToken: the session cookie,
// else the Authorization header) and verifies it at `now`. Errors, the first
// that applies: GetAuthToken's ("unauthorized" when there is no token);
// VerifyAuthToken's message (bad signature, malformed, expired unless
// `expired` is kAccept and expiry is the only fault); kUnauthorized when the
// token's "token_type" is not "access_token" (a refresh token or a mailed
// verification token must not stand in for one). Reads only the request.
base::Result<Caller> ReadAccessToken(const http::Context& http, std::int64_t now,
                                     ExpiredToken expired = ExpiredToken::kRefuse);

// The caller's record: the user found by the token's "email" claim, which
// must be the token's own user (the record's id text equals the "id" claim).
// An address can pass to another user (a change of address, then a sign-up
// with the old one); the old token must not act for the new owner.
// Errors: the lookup's, unchanged ("record not found"); kUnauthorized when
// the record found is another user's.
base::Result<db::User> CallerRecord(const Caller& caller);

// True when the session store holds a non-empty value under `user_id` (a
// failed Redis read counts as none).
bool HasSession(std::string_view user_id);

// Signs `user` in, as a login does: makes its refresh token and its access
// token (as of `now`), stores the refresh token under the user's id text
// (replacing an earlier one), and puts the access token into the session
// cookie of the response. Gives the AuthResponse of `message`, the access
// token, its expiry and the user with all nine fields.
// Errors (nothing is stored and no cookie set): the signing error of
// CreateAuthToken; "session store unavailable" when the store cannot be
// written.
base::Result<model::AuthResponse> SignIn(http::Context& http, const db::User& user, std::string message,
                                         std::int64_t now);
base::Result<model::AuthResponse> SignIn(http::Context& http, const db::User& user, std::string message);

// The session resolvers of resolvers.h at a given time (tests pin the clock
// with these; the ones in resolvers.h read the system clock).
base::Result<model::AuthResponse> Login(const RequestContext& ctx, const model::LoginInput& params,
                                        std::int64_t now);
base::Result<model::Response> Logout(const RequestContext& ctx, std::int64_t now);
base::Result<model::AuthResponse> Token(const RequestContext& ctx, std::int64_t now);
base::Result<model::User> Profile(const RequestContext& ctx, std::int64_t now);

}  // namespace keyvane::resolvers
