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
  if (ctx.document_types.count(type_name)) return;
  std::vector<std::string_view> names;
  for (const NamedType* t : ctx.schema.types()) names.push_back(t->name);
  // As graphql-js lists them: the document's own after the schema's, a name
  // defined in both twice.
  for (const ast::Definition& def : ctx.document.definitions()) {
    if (def.kind == ast::Definition::kType && !def.type().extension) names.push_back(def.type().name);
  }
  ctx.Report(
      "Unknown type \"" + std::string(type_name) + "\"." + DidYouMean(SuggestionList(type_name, names)),
      {where});
}

void TypeSystemTypeName(Context& ctx, std::string_view type_name, Location where) {
  static constexpr std::string_view kBuiltinScalars[] = {"String", "Int", "Float", "Boolean", "ID"};
  if (ctx.schema.FindType(type_name)) return;
  for (std::string_view builtin : kBuiltinScalars) {
    if (type_name == builtin) return;
  }
  ReportUnknownType(ctx, type_name, where);
}

}  // namespace graphql::validation
