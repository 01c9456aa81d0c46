// Directives Are Defined: every directive used is defined by the schema (or by
// the document, see DocumentDirective).
#include "graphql/validation/rules.h"

namespace graphql::validation {

const DirectiveDefinition* DirectivesAreDefined(Context& ctx, const ast::Directive& directive) {
  const DirectiveDefinition* def = ctx.schema.FindDirective(directive.name);
  if (!def) ctx.Report("Unknown directive \"@" + std::string(directive.name) + "\".", {directive.loc});
  return def;
}

}  // namespace graphql::validation
