// Fragment Spread Type Existence: the type condition of a fragment (named or
// inline) is a type of the schema.
#include "graphql/validation/rules.h"

#include "graphql/suggestions.h"

namespace graphql::validation {

const NamedType* FragmentSpreadTypeExistence(Context& ctx, std::string_view type_name, Location where) {
  const NamedType* type = ctx.schema.FindType(type_name);
  if (!type) ReportUnknownType(ctx, type_name, where);
  return type;
}

void ReportUnknownType(Context& ctx, std::string_view type_name, Location where) {
  std::vector<std::string_view> names;
  for (const NamedType* t : ctx.schema.types()) names.push_back(t->name);
  ctx.Report(
      "Unknown type \"" + std::string(type_name) + "\"." + DidYouMean(SuggestionList(type_name, names)),
      {where});
}

}  // namespace graphql::validation
