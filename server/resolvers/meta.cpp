/*
 * Answers Meta with utils::GetMetaInfo and ignores the request context.
 */
#include "server/resolvers/resolvers.h"
#include "server/utils/meta.h"

namespace keyvane::resolvers {

model::Meta Meta(const RequestContext&) { return utils::GetMetaInfo(); }

}  // namespace keyvane::resolvers
