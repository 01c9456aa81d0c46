// Directives Are In Valid Locations: a directive is used only where its
// definition allows.
#include "graphql/validation/rules.h"

namespace graphql::validation {

void DirectivesInValidLocations(Context& ctx, const ast::Directive& directive, const DirectiveDefinition& def,
                                DirectiveLocation where) {
  if (def.AllowedAt(where)) return;
  ctx.Report(
      "Directive \"@" + def.name + "\" may not be used on " + std::string(DirectiveLocationName(where)) + ".",
      {directive.loc});
}

}  // namespace graphql::validation
