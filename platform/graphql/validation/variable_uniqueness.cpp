// Variable Uniqueness: an operation defines each variable once.
#include "graphql/validation/rules.h"

namespace graphql::validation {

void VariableUniqueness(Context& ctx, const ast::OperationDefinition& operation) {
  const auto& vars = operation.variables;
  for (size_t i = 0; i < vars.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (vars[j].name == vars[i].name) {
        ctx.Report("There can be only one variable named \"$" + std::string(vars[i].name) + "\".",
                   {vars[j].loc, vars[i].loc});
        break;
      }
    }
  }
}

}  // namespace graphql::validation
