// Single Root Field: a subscription selects exactly one root field, and not an
// introspection field. The selections that make up its top level selection set
// (through fragments too) carry no @skip or @include, so which field it
// selects never depends on variables.
#include "graphql/validation/rules.h"

#include <algorithm>

namespace graphql::validation {
namespace {

// Gathers the fields that form the top level set into keys, one group per response key in order of
// first appearance. The recursion passes the same visited, keys and conditional down, so
// selections in fragments land in the same groups as those written directly.
void Collect(Context& ctx, const NamedType& root, ast::SelectionSet set,
             std::vector<std::string_view>& visited, std::vector<std::vector<const ast::Field*>>& keys,
             std::vector<Location>& conditional) {
  for (const ast::Selection* selection : set) {
    // Directives are read before the kind is looked at, so @skip on a spread or inline fragment
    // counts too, even where the fragment is then passed over as already visited or of another
    // type.
    for (const ast::Directive& d : selection->directives) {
      if (d.name == "skip" || d.name == "include") conditional.push_back(d.loc);
    }
    switch (selection->kind) {
      case ast::SelectionKind::kField: {
        const ast::Field& field = ast::AsField(*selection);
        // A group is created holding a field, so f[0] exists for every group.
        auto same = std::find_if(keys.begin(), keys.end(),
                                 [&](auto& f) { return f[0]->ResponseKey() == field.ResponseKey(); });
        if (same == keys.end())
          keys.push_back({&field});
        else
          same->push_back(&field);
        break;
      }
      case ast::SelectionKind::kFragmentSpread: {
        const auto& spread = ast::AsSpread(*selection);
        // Stops a fragment cycle from recursing forever; a second spread could only add the same
        // fields again.
        if (std::find(visited.begin(), visited.end(), spread.name) != visited.end()) break;
        visited.push_back(spread.name);
        const ast::FragmentDefinition* fragment = ctx.document.FindFragment(spread.name);
        // An undefined fragment or an unknown condition type leaves type null, and the spread is
        // passed over.
        const NamedType* type = fragment ? ctx.schema.FindType(fragment->type_condition) : nullptr;
        if (type && type->IsPossibleType(&root))
          Collect(ctx, root, fragment->selection_set, visited, keys, conditional);
        break;
      }
      case ast::SelectionKind::kInlineFragment: {
        const auto& inline_fragment = ast::AsInline(*selection);
        const NamedType* type = inline_fragment.type_condition.empty()
                                    ? &root
                                    : ctx.schema.FindType(inline_fragment.type_condition);
        if (type && type->IsPossibleType(&root))
          Collect(ctx, root, inline_fragment.selection_set, visited, keys, conditional);
        break;
      }
    }
  }
}

}  // namespace

void SubscriptionSingleRootField(Context& ctx, const ast::OperationDefinition& operation) {
  const NamedType* root = ctx.schema.subscription_type();
  // Without a subscription type there is no root to match type conditions against.
  if (!root) return;
  std::vector<std::string_view> visited;
  std::vector<std::vector<const ast::Field*>> keys;  // by response name, each with its fields
  std::vector<Location> conditional;
  Collect(ctx, *root, operation.selection_set, visited, keys, conditional);
  std::string name = operation.name.empty() ? "Anonymous Subscription"
                                            : "Subscription \"" + std::string(operation.name) + "\"";
  if (keys.size() > 1) {
    std::vector<Location> locations;
    // The first key is taken as the allowed one: for { message other } the error points at other
    // alone.
    for (size_t i = 1; i < keys.size(); ++i) {
      for (const ast::Field* field : keys[i]) locations.push_back(field->loc);
    }
    ctx.Report(name + " must select only one top level field.", locations);
  }
  for (const auto& fields : keys) {
    if (fields[0]->name.starts_with("__")) {
      std::vector<Location> locations;
      for (const ast::Field* field : fields) locations.push_back(field->loc);
      ctx.Report(name + " must not select an introspection top level field.", locations);
    }
  }
  // One error per directive, so two of them on one field give two errors.
  for (Location where : conditional) {
    ctx.Report(name + " must not use `@skip` or `@include` directives in the top level selection.", {where});
  }
}

}  // namespace graphql::validation
