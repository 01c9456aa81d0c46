// Input Object Field Names: every field of an input object literal is defined
// by the expected input object type.
#include "graphql/validation/rules.h"

#include "graphql/suggestions.h"

namespace graphql::validation {

void InputObjectFieldNames(Context& ctx, const ast::Value& object, const NamedType& type) {
  for (const ast::ObjectField& field : object.fields) {
    if (!type.FindInputField(field.name)) {
      std::vector<std::string_view> names;
      for (const InputValue& def : type.input_fields) names.push_back(def.name);
      ctx.Report("Field \"" + std::string(field.name) + "\" is not defined by type \"" + type.name + "\"." +
                     DidYouMean(SuggestionList(field.name, names)),
                 {field.loc});
    }
  }
}

}  // namespace graphql::validation
