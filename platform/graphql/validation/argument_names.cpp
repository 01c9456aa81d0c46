// Argument Names: every argument given is defined by its field or directive.
#include "graphql/validation/rules.h"

#include "graphql/suggestions.h"

namespace graphql::validation {

// Each given argument is looked up by name in defs and reported on its own, so an unknown name
// given twice yields two errors.
void ArgumentNames(Context& ctx, std::span<const ast::Argument> arguments,
                   const std::vector<InputValue>& defs, ArgumentOwner owner) {
  for (const ast::Argument& arg : arguments) {
    bool known = false;
    for (const InputValue& def : defs) known = known || def.name == arg.name;
    if (!known) {
      std::vector<std::string_view> names;
      for (const InputValue& def : defs) names.push_back(def.name);
      // A null parent marks a directive's arguments.
      std::string on = owner.parent ? "field \"" + owner.parent->name + "." + std::string(owner.name) + "\""
                                    : "directive \"@" + std::string(owner.name) + "\"";
      // DidYouMean's text is empty or starts with a space, so it can follow the period directly.
      ctx.Report("Unknown argument \"" + std::string(arg.name) + "\" on " + on + "." +
                     DidYouMean(SuggestionList(arg.name, names)),
                 {arg.loc});
    }
  }
}

}  // namespace graphql::validation
