// Required Arguments: an argument of non-null type without a default is given
// (a null literal for it is refused by Values of Correct Type).
#include "graphql/validation/rules.h"

namespace graphql::validation {

void RequiredArguments(Context& ctx, std::span<const ast::Argument> arguments, const std::vector<InputValue>& defs,
                       std::string_view owner, Location where) {
  for (const InputValue& def : defs) {
    if (!def.type->IsNonNull() || def.has_default) continue;
    const ast::Argument* given = nullptr;
    for (const ast::Argument& arg : arguments) {
      if (arg.name == def.name) {
        given = &arg;
        break;
      }
    }
    std::string label = std::string(owner) + " argument \"" + def.name + "\" of type \"" + def.type->ToString() + "\"";
    label[0] = static_cast<char>(std::toupper(label[0]));
    if (!given) ctx.Report(label + " is required, but it was not provided.", {where});
  }
}

}  // namespace graphql::validation
