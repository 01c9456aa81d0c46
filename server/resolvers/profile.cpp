// Profile: gives the caller's user.
#include <utility>

#include "jwt/jwt.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/graph/model/convert.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/session_helpers.h"
#include "server/request/request_context.h"

namespace keyvane::resolvers {

// The token's session is checked (under its "id" claim) before the user is
// looked up (by its "email" claim, and it must be the token's own user).
base::Result<model::User> Profile(const RequestContext& ctx, std::int64_t now) {
  base::Result<http::Context*> http = request::RequestContextFromContext(ctx);
  if (!http) return base::Fail(std::move(http.error()));
  base::Result<Caller> caller = ReadAccessToken(**http, now);
  if (!caller) return base::Fail(std::move(caller.error()));
  if (!HasLiveSession(caller->claims.id, caller->claims, now))
    return base::Fail(std::string(messages::kUnauthorized));

  base::Result<db::User> user = CallerRecord(*caller);
  if (!user) return base::Fail(std::move(user.error()));
  return graph::model::UserFromRecord(*user);
}

base::Result<model::User> Profile(const RequestContext& ctx) { return Profile(ctx, jwt::UnixNow()); }

}  // namespace keyvane::resolvers
