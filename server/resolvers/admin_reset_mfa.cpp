// AdminResetMfa: the administrator removes every second factor of a user
// (who lost the app and the recovery codes) and ends the user's sessions.
#include <charconv>
#include <optional>
#include <string>

#include "base/status_macros.h"
#include "server/constants/messages.h"
#include "server/db/factor_store.h"
#include "server/mfa/mfa.h"
#include "server/resolvers/admin.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/second_factor.h"
#include "server/session/session.h"

namespace keyvane::resolvers {

// Goes from the id text to the user in two lookups, id to address and address to record; any
// failure before the reset leaves factors and sessions as they were.
base::Result<model::Response> AdminResetMfa(const RequestContext& ctx,
                                            const model::AdminResetMfaInput& params, std::int64_t now) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  std::uint64_t id = 0;
  const std::string& text = params.user_id;
  // from_chars stops at the first non-digit without an error, so "12x" would parse as 12; the
  // shape of the whole text rests on IsUserIdText. The ec test catches digits that do not fit 64
  // bits, such as 18446744073709551616.
  if (!IsUserIdText(text) || std::from_chars(text.data(), text.data() + text.size(), id).ec != std::errc()) {
    return base::Fail(messages::kInvalidUserId);
  }
  KV_ASSIGN_OR_RETURN(const std::optional<std::string> email, db::FactorStore(*db::Mgr).EmailOfUser(id));
  // An empty optional means the lookup worked but found nobody; a failing store has already
  // returned its own error above.
  if (!email) return base::Fail(messages::kNoSuchUser);
  KV_ASSIGN_OR_RETURN(const db::User user, db::Mgr->GetUserByEmail(*email));
  KV_RETURN_IF_ERROR(mfa::ResetFactors(user));
  // Runs only once the factors are gone; an error here is reported although the reset has been
  // done.
  KV_RETURN_IF_ERROR(session::EndUserSessions(std::to_string(id), "", false, now));
  return model::Response{std::string(messages::kMfaReset)};
}

}  // namespace keyvane::resolvers
