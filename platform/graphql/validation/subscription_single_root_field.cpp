// Single Root Field: a subscription selects exactly one root field, and not an
// introspection field. Fields are collected as execution would with no
// variable values: a @skip or @include depending on a variable counts as
// skipping.
#include "graphql/validation/rules.h"

#include <algorithm>

namespace graphql::validation {
namespace {

bool Excluded(ast::Directives directives) {
  for (const ast::Directive& d : directives) {
    bool value = false;
    for (const ast::Argument& arg : d.arguments) {
      if (arg.name == "if" && arg.value->kind == ast::ValueKind::kBoolean) value = arg.value->boolean;
    }
    if (d.name == "skip" && value) return true;
    if (d.name == "include" && !value) return true;
  }
  return false;
}

void Collect(Context& ctx, const NamedType& root, ast::SelectionSet set, std::vector<std::string_view>& visited,
             std::vector<const ast::Field*>& keys) {
  for (const ast::Selection* selection : set) {
    if (Excluded(selection->directives)) continue;
    switch (selection->kind) {
      case ast::SelectionKind::kField: {
        const ast::Field& field = ast::AsField(*selection);
        bool known = std::any_of(keys.begin(), keys.end(), [&](auto* f) { return f->ResponseKey() == field.ResponseKey(); });
        if (!known) keys.push_back(&field);
        break;
      }
      case ast::SelectionKind::kFragmentSpread: {
        const auto& spread = ast::AsSpread(*selection);
        if (std::find(visited.begin(), visited.end(), spread.name) != visited.end()) break;
        visited.push_back(spread.name);
        const ast::FragmentDefinition* fragment = ctx.document.FindFragment(spread.name);
        const NamedType* type = fragment ? ctx.schema.FindType(fragment->type_condition) : nullptr;
        if (type && type->IsPossibleType(&root)) Collect(ctx, root, fragment->selection_set, visited, keys);
        break;
      }
      case ast::SelectionKind::kInlineFragment: {
        const auto& inline_fragment = ast::AsInline(*selection);
        const NamedType* type =
            inline_fragment.type_condition.empty() ? &root : ctx.schema.FindType(inline_fragment.type_condition);
        if (type && type->IsPossibleType(&root)) Collect(ctx, root, inline_fragment.selection_set, visited, keys);
        break;
      }
    }
  }
}

}  // namespace

void SubscriptionSingleRootField(Context& ctx, const ast::OperationDefinition& operation) {
  const NamedType* root = ctx.schema.subscription_type();
  if (!root) return;
  std::vector<std::string_view> visited;
  std::vector<const ast::Field*> keys;
  Collect(ctx, *root, operation.selection_set, visited, keys);
  std::string name = operation.name.empty() ? "Anonymous subscription" : "Subscription \"" + std::string(operation.name) + "\"";
  if (keys.size() != 1) {
    std::vector<Location> locations;
    for (size_t i = 1; i < keys.size(); ++i) locations.push_back(keys[i]->loc);
    if (locations.empty()) locations.push_back(operation.loc);
    ctx.Report(name + " must select only one top level field.", locations);
  }
  for (const ast::Field* field : keys) {
    if (field->name.starts_with("__")) {
      ctx.Report(name + " must not select an introspection top level field.", {field->loc});
    }
  }
}

}  // namespace graphql::validation
