// Directives Are Unique Per Location: a directive that is not repeatable is
// used at most once on one node (a type and its extensions count as one node,
// and so do the schema and its extensions).
#include "graphql/validation/rules.h"

namespace graphql::validation {

namespace {

// Whether the directive may be used only once; false for an unknown one.
bool Unique(Context& ctx, std::string_view name) {
  auto local = ctx.document_directives.find(name);
  if (local != ctx.document_directives.end()) return !local->second->repeatable;
  const DirectiveDefinition* def = ctx.schema.FindDirective(name);
  return def && !def->repeatable;
}

}  // namespace

void DirectivesUniquePerLocation(Context& ctx, ast::Directives directives, SeenDirectives& seen) {
  for (const ast::Directive& d : directives) {
    if (!Unique(ctx, d.name)) continue;
    auto [first, inserted] = seen.emplace(d.name, d.loc);
    if (!inserted) {
      ctx.Report("The directive \"@" + std::string(d.name) + "\" can only be used once at this location.",
                 {first->second, d.loc});
    }
  }
}

}  // namespace graphql::validation
