// All Variable Usages Are Allowed: a variable's type fits every position it is
// used in. A nullable variable may stand where a non-null type is expected
// when the variable or the position has a default value. The fields of a
// OneOf input object count as non-null positions.
#include "graphql/validation/rules.h"

namespace graphql::validation {
namespace {

bool Compatible(const TypeRef& variable, const TypeRef& location) {
  if (location.IsNonNull()) {
    if (!variable.IsNonNull()) return false;
    return Compatible(*variable.of, *location.of);
  }
  if (variable.IsNonNull()) return Compatible(*variable.of, location);
  if (location.IsList()) return variable.IsList() && Compatible(*variable.of, *location.of);
  if (variable.IsList()) return false;
  return variable.named == location.named;
}

}  // namespace

void AllVariableUsagesAllowed(Context& ctx, const ast::OperationDefinition& operation) {
  for (const VariableUsage& usage : AllUsages(ctx, operation)) {
    if (!usage.type) continue;
    const ast::VariableDefinition* def = nullptr;
    // The last definition of that name counts (repetitions are refused).
    for (const ast::VariableDefinition& var : operation.variables) {
      if (var.name == usage.node->text) def = &var;
    }
    if (!def) continue;  // reported as undefined
    // A variable of a type that is not an input type is reported by
    // VariablesAreInputTypes, and here too where it does not fit.
    const TypeRef* var_type = ctx.Resolve(*def->type);
    if (!var_type) continue;
    bool allowed;
    if (usage.type->IsNonNull() && !var_type->IsNonNull()) {
      bool var_default = def->default_value && def->default_value->kind != ast::ValueKind::kNull;
      allowed = (var_default || usage.has_location_default) && Compatible(*var_type, *usage.type->of);
    } else {
      allowed = Compatible(*var_type, *usage.type);
    }
    if (!allowed) {
      ctx.Report("Variable \"$" + std::string(def->name) + "\" of type \"" + var_type->ToString() +
                     "\" used in position expecting type \"" + usage.type->ToString() + "\".",
                 {def->loc, usage.node->loc});
    }
    // A field of a OneOf input object is a non-null position, whatever its type.
    bool var_default = def->default_value && def->default_value->kind != ast::ValueKind::kNull;
    if (usage.one_of_parent && !var_type->IsNonNull() && !var_default) {
      ctx.Report("Variable \"$" + std::string(def->name) + "\" is of type \"" + var_type->ToString() +
                     "\" but must be non-nullable to be used for OneOf Input Object \"" +
                     usage.one_of_parent->name + "\".",
                 {def->loc, usage.node->loc});
    }
  }
}

}  // namespace graphql::validation
