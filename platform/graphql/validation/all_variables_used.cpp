// All Variables Used: every variable an operation defines is used by it or by
// a fragment it uses.
#include "graphql/validation/rules.h"

#include <unordered_set>

namespace graphql::validation {

void AllVariablesUsed(Context& ctx, const ast::OperationDefinition& operation) {
  if (operation.variables.empty()) return;
  std::unordered_set<std::string_view> used;
  for (const VariableUsage& usage : AllUsages(ctx, operation)) used.insert(usage.node->text);
  for (const ast::VariableDefinition& var : operation.variables) {
    if (used.count(var.name)) continue;
    std::string message = "Variable \"$" + std::string(var.name) + "\" is never used";
    if (!operation.name.empty()) message += " in operation \"" + std::string(operation.name) + "\"";
    ctx.Report(message + ".", {var.loc});
  }
}

}  // namespace graphql::validation
