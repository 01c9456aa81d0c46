// Required Arguments: an argument of non-null type without a default is given
// (a null literal for it is refused by Values of Correct Type).
#include "graphql/validation/rules.h"

namespace graphql::validation {

void RequiredArguments(Context& ctx, std::span<const ast::Argument> arguments,
                       const std::vector<InputValue>& defs, ArgumentOwner owner, Location where) {
  for (const InputValue& def : defs) {
    if (!def.type->IsNonNull() || def.has_default) continue;
    const ast::Argument* given = nullptr;
    for (const ast::Argument& arg : arguments) {
      if (arg.name == def.name) {
        given = &arg;
        break;
      }
    }
    if (given) continue;
    std::string who =
        owner.parent ? "Field \"" + std::string(owner.name) : "Directive \"@" + std::string(owner.name);
    ctx.Report(who + "\" argument \"" + def.name + "\" of type \"" + def.type->ToString() +
                   "\" is required, but it was not provided.",
               {where});
  }
}

}  // namespace graphql::validation
