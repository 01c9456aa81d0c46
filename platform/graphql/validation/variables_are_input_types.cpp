// Variables Are Input Types: a variable's type is a scalar, enum or input
// object (possibly wrapped) known to the schema.
#include "graphql/validation/rules.h"

namespace graphql::validation {

const TypeRef* VariablesAreInputTypes(Context& ctx, const ast::VariableDefinition& variable) {
  const TypeRef* type = ctx.Resolve(*variable.type);
  if (!type) {
    ctx.Report("Unknown type \"" + std::string(variable.type->NamedType()) + "\".", {variable.type->loc});
    return nullptr;
  }
  if (!type->Named().IsInput()) {
    ctx.Report("Variable \"$" + std::string(variable.name) + "\" cannot be non-input type \"" + type->ToString() + "\".",
               {variable.type->loc});
    return nullptr;
  }
  return type;
}

}  // namespace graphql::validation
