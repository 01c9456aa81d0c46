// Input Object Field Uniqueness: an input object literal names each field once;
// each repetition is reported with the first.
#include "graphql/validation/rules.h"

namespace graphql::validation {

void InputObjectFieldUniqueness(Context& ctx, const ast::Value& object) {
  const auto& fields = object.fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (fields[j].name == fields[i].name) {
        ctx.Report("There can be only one input field named \"" + std::string(fields[i].name) + "\".",
                   {fields[j].loc, fields[i].loc});
        break;
      }
    }
  }
}

}  // namespace graphql::validation
