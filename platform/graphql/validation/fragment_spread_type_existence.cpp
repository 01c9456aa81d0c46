// Fragment Spread Type Existence: the type condition of a fragment (named or
// inline) is a type of the schema.
#include "graphql/validation/rules.h"

namespace graphql::validation {

const NamedType* FragmentSpreadTypeExistence(Context& ctx, std::string_view type_name, Location where) {
  const NamedType* type = ctx.schema.FindType(type_name);
  if (!type) ctx.Report("Unknown type \"" + std::string(type_name) + "\".", {where});
  return type;
}

}  // namespace graphql::validation
