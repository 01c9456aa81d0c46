// Input Object Field Names: every field of an input object literal is defined
// by the expected input object type.
#include "graphql/validation/rules.h"

namespace graphql::validation {

void InputObjectFieldNames(Context& ctx, const ast::Value& object, const NamedType& type) {
  for (const ast::ObjectField& field : object.fields) {
    if (!type.FindInputField(field.name)) {
      ctx.Report("Field \"" + std::string(field.name) + "\" is not defined by type \"" + type.name + "\".", {field.loc});
    }
  }
}

}  // namespace graphql::validation
