// Users: the administrator's list of every stored user.
#include <utility>
#include <vector>

#include "server/constants/messages.h"
#include "server/resolvers/admin.h"
#include "server/db/db.h"
#include "server/graph/model/convert.h"
#include "server/resolvers/resolvers.h"
#include "server/resolvers/session_helpers.h"
#include "server/request/request_context.h"

namespace keyvane::resolvers {

// Only the administrator (the header "x-keyvane-admin-secret" holding
// ADMIN_SECRET) may read the list; no session is needed or looked at. Every
// user, verified or not, in the store's order, with `image` null; an empty
// table gives an empty list. Only reads.
base::Result<std::vector<model::User>> Users(const RequestContext& ctx) {
  base::Result<http::Context*> http = request::RequestContextFromContext(ctx);
  if (!http) return base::Fail(std::move(http.error()));
  if (base::Status admin = RequireAdmin(**http); !admin) return base::Fail(std::move(admin.error()));

  base::Result<std::vector<db::User>> records = db::Mgr->GetUsers();
  if (!records) return base::Fail(std::move(records.error()));
  std::vector<model::User> users;
  users.reserve(records->size());
  for (const db::User& record : *records) {
    model::User& user = users.emplace_back(graph::model::UserFromRecord(record));
    user.image.reset();
  }
  return users;
}

}  // namespace keyvane::resolvers
