// VerificationRequests: the administrator's list of every stored verification
// request, tokens included.
#include <vector>

#include "base/status_macros.h"
#include "server/db/db.h"
#include "server/graph/model/convert.h"
#include "server/resolvers/admin.h"
#include "server/resolvers/resolvers.h"

namespace keyvane::resolvers {

// Only the administrator may read the list (see Users). Every request in the
// store's order, expired ones too, each with its full token; an empty table
// gives an empty list. Only reads.
base::Result<std::vector<model::VerificationRequest>> VerificationRequests(const RequestContext& ctx) {
  KV_RETURN_IF_ERROR(RequireAdmin(ctx));
  KV_ASSIGN_OR_RETURN(const std::vector<db::VerificationRequest> records, db::Mgr->GetVerificationRequests());
  std::vector<model::VerificationRequest> requests;
  requests.reserve(records.size());
  for (const db::VerificationRequest& record : records) {
    requests.push_back(graph::model::VerificationRequestFromRecord(record));
  }
  return requests;
}

}  // namespace keyvane::resolvers
