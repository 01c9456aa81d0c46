// Variables Are Input Types: a variable's type is a scalar, enum or input
// object (possibly wrapped) known to the schema.
#include "graphql/validation/rules.h"

namespace graphql::validation {

const TypeRef* VariablesAreInputTypes(Context& ctx, const ast::VariableDefinition& variable) {
  const TypeRef* type = ctx.Resolve(*variable.type);
  if (!type) {
    const ast::Type* named = variable.type;
    while (named->kind != ast::Type::kNamed) named = named->of;
    ReportUnknownType(ctx, named->name, named->loc);
    return nullptr;
  }
  if (!type->Named().IsInput()) {
    ctx.Report("Variable \"$" + std::string(variable.name) + "\" cannot be non-input type \"" +
                   type->ToString() + "\".",
               {variable.type->loc});
    return nullptr;
  }
  return type;
}

}  // namespace graphql::validation
