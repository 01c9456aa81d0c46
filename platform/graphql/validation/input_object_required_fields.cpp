// Input Object Required Fields: an input field of non-null type without a
// default is given (a null literal for it is refused by Values of Correct Type).
#include "graphql/validation/rules.h"

namespace graphql::validation {

void InputObjectRequiredFields(Context& ctx, const ast::Value& object, const NamedType& type) {
  for (const InputValue& def : type.input_fields) {
    if (!def.type->IsNonNull() || def.has_default) continue;
    const ast::ObjectField* given = nullptr;
    for (const ast::ObjectField& field : object.fields) {
      if (field.name == def.name) {
        given = &field;
        break;
      }
    }
    std::string label =
        "Field \"" + type.name + "." + def.name + "\" of required type \"" + def.type->ToString() + "\"";
    if (!given) ctx.Report(label + " was not provided.", {object.loc});
  }
}

}  // namespace graphql::validation
