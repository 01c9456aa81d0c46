// OneOf input objects (part of Values of Correct Type): an object literal for
// a OneOf input object names exactly one field, and its value is not the null
// literal. A field named twice counts once here; the uniqueness rule reports
// the repetition.
#include "graphql/validation/rules.h"

#include <algorithm>
#include <vector>

namespace graphql::validation {

void OneOfInputObject(Context& ctx, const ast::Value& object, const NamedType& type) {
  std::vector<std::string_view> names;
  const ast::Value* last = nullptr;
  for (const ast::ObjectField& field : object.fields) {
    if (std::find(names.begin(), names.end(), field.name) == names.end()) names.push_back(field.name);
    last = field.value;
  }
  if (names.size() != 1) {
    ctx.Report("OneOf Input Object \"" + type.name + "\" must specify exactly one key.", {object.loc});
  } else if (last->kind == ast::ValueKind::kNull) {
    ctx.Report("Field \"" + type.name + "." + std::string(names[0]) + "\" must be non-null.", {object.loc});
  }
}

}  // namespace graphql::validation
