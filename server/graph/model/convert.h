// Stored records as GraphQL objects: every field present, also when it is
// empty text or 0. A resolver that leaves a field out resets it afterwards.
#pragma once

#include "server/db/user.h"
#include "server/db/verification_requests.h"
#include "server/graph/model/models.h"

namespace keyvane::graph::model {

User UserFromRecord(const db::User& user);
VerificationRequest VerificationRequestFromRecord(const db::VerificationRequest& request);

}  // namespace keyvane::graph::model
