// Fragment Spread Target Defined: a named spread refers to a fragment of the
// document.
#include "graphql/validation/rules.h"

namespace graphql::validation {

const ast::FragmentDefinition* FragmentSpreadTargetDefined(Context& ctx, const ast::FragmentSpread& spread) {
  const ast::FragmentDefinition* fragment = ctx.document.FindFragment(spread.name);
  if (!fragment) ctx.Report("Unknown fragment \"" + std::string(spread.name) + "\".", {spread.name_loc});
  return fragment;
}

}  // namespace graphql::validation
