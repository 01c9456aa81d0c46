// VerificationRequests: the administrator's list of every stored verification
// request, tokens included.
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

// Only the administrator may read the list (see Users). Every request in the
// store's order, expired ones too, each with its full token; an empty table
// gives an empty list. Only reads.
base::Result<std::vector<model::VerificationRequest>> VerificationRequests(const RequestContext& ctx) {
  base::Result<http::Context*> http = request::RequestContextFromContext(ctx);
  if (!http) return base::Fail(std::move(http.error()));
  if (base::Status admin = RequireAdmin(**http); !admin) return base::Fail(std::move(admin.error()));

  base::Result<std::vector<db::VerificationRequest>> records = db::Mgr->GetVerificationRequests();
  if (!records) return base::Fail(std::move(records.error()));
  std::vector<model::VerificationRequest> requests;
  requests.reserve(records->size());
  for (const db::VerificationRequest& record : *records) {
    requests.push_back(graph::model::VerificationRequestFromRecord(record));
  }
  return requests;
}

}  // namespace keyvane::resolvers
