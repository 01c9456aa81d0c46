// Field Selections: a selected field exists on the object, interface or union
// in scope (unions offer only __typename).
#include "graphql/validation/rules.h"

namespace graphql::validation {

void FieldSelections(Context& ctx, const ast::Field& field, const NamedType& parent, const FieldDefinition* def) {
  if (def) return;
  std::string message = "Cannot query field \"" + std::string(field.name) + "\" on type \"" + parent.name + "\".";
  if (parent.kind == TypeKind::kUnion) message += " Select fields of its member types through fragments.";
  ctx.Report(std::move(message), {field.loc});
}

}  // namespace graphql::validation
