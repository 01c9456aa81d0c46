// Fragments Must Be Used: every fragment definition is reached from an
// operation, directly or through the spreads of other fragments.
#include "graphql/validation/rules.h"

#include <unordered_set>

namespace graphql::validation {

void FragmentsMustBeUsed(Context& ctx) {
  std::unordered_set<std::string_view> used;
  for (const ast::OperationDefinition* op : ctx.document.operations()) {
    for (const ast::FragmentDefinition* fragment : ctx.FragmentsOf(*op)) used.insert(fragment->name);
  }
  for (const ast::FragmentDefinition* fragment : ctx.document.fragments()) {
    if (!used.count(fragment->name)) {
      ctx.Report("Fragment \"" + std::string(fragment->name) + "\" is never used.", {fragment->loc});
    }
  }
}

}  // namespace graphql::validation
