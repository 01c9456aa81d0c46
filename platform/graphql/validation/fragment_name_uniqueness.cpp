// Fragment Name Uniqueness: no two fragment definitions share a name.
#include "graphql/validation/rules.h"

#include <unordered_map>

namespace graphql::validation {

void FragmentNameUniqueness(Context& ctx) {
  std::unordered_map<std::string_view, const ast::FragmentDefinition*> seen;
  for (const ast::FragmentDefinition* fragment : ctx.document.fragments()) {
    auto [it, inserted] = seen.emplace(fragment->name, fragment);
    if (!inserted) {
      ctx.Report("There can be only one fragment named \"" + std::string(fragment->name) + "\".",
                 {it->second->name_loc, fragment->name_loc});
    }
  }
}

}  // namespace graphql::validation
