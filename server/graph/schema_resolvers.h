// The resolver root: holds no data; each root field forwards to the function
// of the same name in server/resolvers.
#pragma once

#include "server/graph/generated/generated.h"

namespace keyvane::graph {

class Resolver : public ResolverRoot {
 public:
  QueryResolver& Query() override;
  MutationResolver& Mutation() override;
};

}  // namespace keyvane::graph
