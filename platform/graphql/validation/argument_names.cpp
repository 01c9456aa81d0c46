// Argument Names: every argument given is defined by its field or directive.
#include "graphql/validation/rules.h"

#include "graphql/suggestions.h"

namespace graphql::validation {

void ArgumentNames(Context& ctx, std::span<const ast::Argument> arguments, const std::vector<InputValue>& defs,
                   std::string_view owner) {
  for (const ast::Argument& arg : arguments) {
    bool known = false;
    for (const InputValue& def : defs) known = known || def.name == arg.name;
    if (!known) {
      std::vector<std::string_view> names;
      for (const InputValue& def : defs) names.push_back(def.name);
      ctx.Report("Unknown argument \"" + std::string(arg.name) + "\" on " + std::string(owner) + "." +
                     DidYouMean(SuggestionList(arg.name, names)),
                 {arg.loc});
    }
  }
}

}  // namespace graphql::validation
