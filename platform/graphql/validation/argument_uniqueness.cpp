// Argument Uniqueness: no argument is given twice to one field or directive.
#include "graphql/validation/rules.h"

namespace graphql::validation {

// Gives one error per repeated name with all its positions: for a, b, a it reports a once, at the
// first and third.
void ArgumentUniqueness(Context& ctx, std::span<const ast::Argument> arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    bool first = true;
    for (size_t j = 0; j < i; ++j) first = first && arguments[j].name != arguments[i].name;
    // Later occurrences were already collected when the first was visited; without this skip,
    // three equal names would give two errors.
    if (!first) continue;
    std::vector<Location> locations{arguments[i].loc};
    for (size_t j = i + 1; j < arguments.size(); ++j) {
      if (arguments[j].name == arguments[i].name) locations.push_back(arguments[j].loc);
    }
    if (locations.size() > 1) {
      ctx.Report("There can be only one argument named \"" + std::string(arguments[i].name) + "\".",
                 locations);
    }
  }
}

}  // namespace graphql::validation
