// Leaf Field Selections: scalars and enums take no selection; objects,
// interfaces and unions need one.
#include "graphql/validation/rules.h"

namespace graphql::validation {

void LeafFieldSelections(Context& ctx, const ast::Field& field, const FieldDefinition& def) {
  const NamedType& type = def.type->Named();
  if (type.IsLeaf() && !field.selection_set.empty()) {
    ctx.Report("Field \"" + std::string(field.name) + "\" must not have a selection since type \"" +
                   def.type->ToString() + "\" has no subfields.",
               {field.selection_set_loc});
  } else if (!type.IsLeaf() && field.selection_set.empty()) {
    ctx.Report("Field \"" + std::string(field.name) + "\" of type \"" + def.type->ToString() +
                   "\" must have a selection of subfields. Did you mean \"" + std::string(field.name) +
                   " { ... }\"?",
               {field.loc});
  }
}

}  // namespace graphql::validation
