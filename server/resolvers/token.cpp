// Token: gives the caller's access token back with the user, renewed when it
// has expired or is about to.
#include <utility>

#include "jwt/jwt.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/enum/enums.h"
#include "server/graph/model/convert.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/session_helpers.h"
#include "server/tokens/auth_token.h"
#include "server/cookies/cookie.h"
#include "server/request/request_context.h"

namespace keyvane::resolvers {

// An access token that failed only for its expiry is accepted here: this is
// how an expired token is renewed while its session is live. The user is
// looked up before the session is checked, and must be the token's own user
// (CallerRecord), so the session key, the record's id, is the token's "id". A
// token made before sessions had ids is renewed at once into a session of its
// own (and only while it has not expired).
base::Result<model::AuthResponse> Token(const RequestContext& ctx, std::int64_t now) {
  base::Result<http::Context*> http = request::RequestContextFromContext(ctx);
  if (!http) return base::Fail(std::move(http.error()));
  base::Result<Caller> caller = ReadAccessToken(**http, now, ExpiredToken::kAccept);
  if (!caller) return base::Fail(std::move(caller.error()));

  base::Result<db::User> user = CallerRecord(*caller);
  if (!user) return base::Fail(std::move(user.error()));
  const std::string id = IdText(*user);
  if (!HasLiveSession(id, caller->claims, now)) return base::Fail(std::string(messages::kUnauthorized));

  // "5.0 minutes or less left" in whole seconds; an expired token has a negative rest.
  std::string token = std::move(caller->token);
  std::int64_t expires_at = caller->claims.exp;
  if (caller->claims.sid.empty()) {
    base::Result<tokens::AuthToken> renewed = StartSession(**http, {user->Email, id}, now);
    if (!renewed) return base::Fail(std::move(renewed.error()));
    token = std::move(renewed->token);
    expires_at = renewed->expires_at;
  } else if (expires_at - now <= kRenewWithinSeconds) {
    base::Result<tokens::AuthToken> renewed =
        tokens::CreateAuthToken({user->Email, id}, enums::TokenType::kAccessToken, caller->claims.sid, now);
    if (!renewed) return base::Fail(std::move(renewed.error()));
    token = std::move(renewed->token);
    expires_at = renewed->expires_at;
  }
  // The cookie is sent again either way, so its lifetime starts again.
  cookies::SetCookie(**http, token);

  model::AuthResponse response;
  response.message = std::string(messages::kTokenVerified);
  response.access_token = std::move(token);
  response.access_token_expires_at = expires_at;
  // This answer's user carries seven fields: no sign-up method, no verification time.
  response.user = graph::model::UserFromRecord(*user);
  response.user->signup_method.clear();
  response.user->email_verified_at.reset();
  return response;
}

base::Result<model::AuthResponse> Token(const RequestContext& ctx) { return Token(ctx, jwt::UnixNow()); }

}  // namespace keyvane::resolvers
