// Users: the administrator's list of every stored user.
#include <algorithm>
#include <vector>

#include "base/status_macros.h"
#include "server/db/db.h"
#include "server/graph/model/convert.h"
#include "server/mfa/mfa.h"
#include "server/resolvers/admin.h"
#include "server/resolvers/resolvers.h"

namespace keyvane::resolvers {

// Only the administrator (the header "x-keyvane-admin-secret" holding
// ADMIN_SECRET) may read the list; no session is needed or looked at. Every
// user, verified or not, in the store's order, with `image` null; an empty
// table gives an empty list. Only reads.
base::Result<std::vector<model::User>> Users(const RequestContext& ctx) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  KV_ASSIGN_OR_RETURN(const std::vector<db::User> records, db::Mgr->GetUsers());
  KV_ASSIGN_OR_RETURN(const std::vector<std::uint64_t> with_mfa, mfa::UsersWithSecondFactor());
  std::vector<model::User> users;
  users.reserve(records.size());
  for (const db::User& record : records) {
    model::User& user = users.emplace_back(graph::model::UserFromRecord(record));
    user.image.reset();
    user.has_mfa = std::binary_search(with_mfa.begin(), with_mfa.end(), record.ID);
  }
  return users;
}

}  // namespace keyvane::resolvers
