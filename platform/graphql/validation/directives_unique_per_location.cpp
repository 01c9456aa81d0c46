// Directives Are Unique Per Location: a directive that is not repeatable is
// used at most once on one node.
#include "graphql/validation/rules.h"

namespace graphql::validation {

void DirectivesUniquePerLocation(Context& ctx, ast::Directives directives) {
  for (size_t i = 0; i < directives.size(); ++i) {
    const DirectiveDefinition* def = ctx.schema.FindDirective(directives[i].name);
    if (!def || def->repeatable) continue;
    for (size_t j = 0; j < i; ++j) {
      if (directives[j].name == directives[i].name) {
        ctx.Report("The directive \"@" + def->name + "\" can only be used once at this location.",
                   {directives[j].loc, directives[i].loc});
        break;
      }
    }
  }
}

}  // namespace graphql::validation
