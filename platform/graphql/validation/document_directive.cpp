// A directive defined by the document itself: the checks that its definition
// allows without a schema type (its locations, argument names and required
// arguments). Its argument values are not typed: the definition is not part
// of the schema.
#include "graphql/validation/rules.h"

#include "graphql/suggestions.h"

namespace graphql::validation {

void DocumentDirective(Context& ctx, const ast::Directive& directive, const ast::DirectiveDefinition& def,
                       DirectiveLocation where) {
  const std::string name(directive.name);
  bool allowed = false;
  for (const ast::DirectiveLocationRef& loc : def.locations)
    allowed = allowed || ParseDirectiveLocation(loc.name) == where;
  if (!allowed) {
    ctx.Report(
        "Directive \"@" + name + "\" may not be used on " + std::string(DirectiveLocationName(where)) + ".",
        {directive.loc});
  }
  std::vector<std::string_view> names;
  for (const ast::InputValueDefinition& arg : def.arguments) names.push_back(arg.name);
  for (const ast::Argument& arg : directive.arguments) {
    if (std::find(names.begin(), names.end(), arg.name) != names.end()) continue;
    ctx.Report("Unknown argument \"" + std::string(arg.name) + "\" on directive \"@" + name + "\"." +
                   DidYouMean(SuggestionList(arg.name, names)),
               {arg.loc});
  }
  for (const ast::InputValueDefinition& arg : def.arguments) {
    if (arg.type->kind != ast::Type::kNonNull || arg.default_value) continue;
    bool given = false;
    for (const ast::Argument& a : directive.arguments) given = given || a.name == arg.name;
    if (given) continue;
    ctx.Report("Directive \"@" + name + "\" argument \"" + std::string(arg.name) + "\" of type \"" +
                   PrintType(*arg.type) + "\" is required, but it was not provided.",
               {directive.loc});
  }
}

}  // namespace graphql::validation
