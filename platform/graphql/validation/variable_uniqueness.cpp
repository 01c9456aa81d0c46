// Variable Uniqueness: an operation defines each variable once.
#include "graphql/validation/rules.h"

namespace graphql::validation {

// One error per name, carrying the place of each definition: for ($a, $b, $a, $a) the first $a
// collects three locations, and the later two are skipped because `first` turns false when an
// earlier name matches.
void VariableUniqueness(Context& ctx, const ast::OperationDefinition& operation) {
  const auto& vars = operation.variables;
  for (size_t i = 0; i < vars.size(); ++i) {
    bool first = true;
    for (size_t j = 0; j < i; ++j) first = first && vars[j].name != vars[i].name;
    if (!first) continue;
    std::vector<Location> locations{vars[i].name_loc};
    for (size_t j = i + 1; j < vars.size(); ++j) {
      if (vars[j].name == vars[i].name) locations.push_back(vars[j].name_loc);
    }
    if (locations.size() > 1) {
      ctx.Report("There can be only one variable named \"$" + std::string(vars[i].name) + "\".", locations);
    }
  }
}

}  // namespace graphql::validation
