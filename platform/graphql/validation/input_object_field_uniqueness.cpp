// Input Object Field Uniqueness: an input object literal names each field once.
#include "graphql/validation/rules.h"

namespace graphql::validation {

void InputObjectFieldUniqueness(Context& ctx, const ast::Value& object) {
  const auto& fields = object.fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    bool first = true;
    for (size_t j = 0; j < i; ++j) first = first && fields[j].name != fields[i].name;
    if (!first) continue;
    std::vector<Location> locations{fields[i].loc};
    for (size_t j = i + 1; j < fields.size(); ++j) {
      if (fields[j].name == fields[i].name) locations.push_back(fields[j].loc);
    }
    if (locations.size() > 1) {
      ctx.Report("There can be only one input field named \"" + std::string(fields[i].name) + "\".", locations);
    }
  }
}

}  // namespace graphql::validation
