// Fragments Must Be Used: every fragment definition is the target of at least
// one spread somewhere in the document.
#include "graphql/validation/rules.h"

#include <unordered_set>

namespace graphql::validation {

void FragmentsMustBeUsed(Context& ctx) {
  std::unordered_set<std::string_view> spread;
  for (const ast::OperationDefinition* op : ctx.document.operations()) {
    for (const ast::FragmentSpread* s : ctx.Facts(op).spreads) spread.insert(s->name);
  }
  for (const ast::FragmentDefinition* fragment : ctx.document.fragments()) {
    for (const ast::FragmentSpread* s : ctx.Facts(fragment).spreads) spread.insert(s->name);
  }
  for (const ast::FragmentDefinition* fragment : ctx.document.fragments()) {
    if (!spread.count(fragment->name)) {
      ctx.Report("Fragment \"" + std::string(fragment->name) + "\" is never used.", {fragment->loc});
    }
  }
}

}  // namespace graphql::validation
