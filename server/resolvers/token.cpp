// Token: gives the caller's access token back with the user, renewed when it
// has expired or is about to.
#include <string>
#include <utility>

#include "base/status_macros.h"
#include "server/constants/messages.h"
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
  KV_ASSIGN_OR_RETURN(http::Context* const http, request::RequestContextFromContext(ctx));
  KV_ASSIGN_OR_RETURN(Caller caller, ReadAccessToken(*http, now, ExpiredToken::kAccept));
  KV_ASSIGN_OR_RETURN(const db::User user, CallerRecord(caller));
  const std::string id = IdText(user);
  if (!HasLiveSession(id, caller.claims, now)) {
    // A token of a session that ended (a logout, a revocation): a renewal refused.
    audit::Event refused = AuditEvent(*http, audit::kTokenRefused, now, user.ID,
                                      audit::Detail({{"reason", "session ended"}}), false);
    refused.session_id = caller.claims.sid;
    (void)audit::Record(refused);
    return base::Fail(messages::kUnauthorized);
  }

  // "5.0 minutes or less left" in whole seconds; an expired token has a negative rest.
  tokens::AuthToken access{std::move(caller.token), caller.claims.exp};
  if (caller.claims.sid.empty()) {
    KV_ASSIGN_OR_RETURN(access, StartSession(*http, {user.Email, id}, now));
  } else if (access.expires_at - now <= kRenewWithinSeconds) {
    KV_ASSIGN_OR_RETURN(access, tokens::CreateAuthToken({user.Email, id}, enums::TokenType::kAccessToken,
                                                        caller.claims.sid, now));
  }
  // The cookie is sent again either way, so its lifetime starts again.
  cookies::SetCookie(*http, access.token);

  model::AuthResponse response;
  response.message = std::string(messages::kTokenVerified);
  response.access_token = std::move(access.token);
  response.access_token_expires_at = access.expires_at;
  // This answer's user carries seven fields: no sign-up method, no verification time.
  response.user = graph::model::UserFromRecord(user);
  response.user->signup_method.clear();
  response.user->email_verified_at.reset();
  return response;
}

}  // namespace keyvane::resolvers
