// Profile: gives the caller's user.
#include "base/status_macros.h"
#include "server/graph/model/convert.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/session_helpers.h"

namespace keyvane::resolvers {

// The token's session is checked (under its "id" claim) before the user is
// looked up (by its "email" claim, and it must be the token's own user).
base::Result<model::User> Profile(const RequestContext& ctx, std::int64_t now) {
  KV_ASSIGN_OR_RETURN(const Caller caller, LiveCaller(ctx, now));
  KV_ASSIGN_OR_RETURN(const db::User user, CallerRecord(caller));
  return graph::model::UserFromRecord(user);
}

}  // namespace keyvane::resolvers
