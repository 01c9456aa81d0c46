// Lone Anonymous Operation: an operation without a name must be the only one.
#include "graphql/validation/rules.h"

namespace graphql::validation {

void LoneAnonymousOperation(Context& ctx) {
  const auto& ops = ctx.document.operations();
  if (ops.size() < 2) return;
  for (const ast::OperationDefinition* op : ops) {
    if (op->name.empty())
      ctx.Report("This anonymous operation must be the only defined operation.", {op->loc});
  }
}

}  // namespace graphql::validation
