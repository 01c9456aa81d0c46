// All Variable Uses Defined: every variable used by an operation, directly or
// in the fragments it uses, is defined by that operation.
#include "graphql/validation/rules.h"

#include <unordered_set>

namespace graphql::validation {

void AllVariableUsesDefined(Context& ctx, const ast::OperationDefinition& operation) {
  std::unordered_set<std::string_view> defined;
  for (const ast::VariableDefinition& var : operation.variables) defined.insert(var.name);
  std::unordered_set<const ast::Value*> reported;
  for (const VariableUsage& usage : AllUsages(ctx, operation)) {
    if (defined.count(usage.node->text) || !reported.insert(usage.node).second) continue;
    std::string message = "Variable \"$" + std::string(usage.node->text) + "\" is not defined";
    if (!operation.name.empty()) message += " by operation \"" + std::string(operation.name) + "\"";
    ctx.Report(message + ".", {usage.node->loc, operation.loc});
  }
}

}  // namespace graphql::validation
