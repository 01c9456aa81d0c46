// Not one of the GraphQL validation rules but a limit of ours: at most `max`
// root fields of a RootFieldLimit per operation, counted by response key
// (fields of one key run once) through fragments and inline fragments, so
// that aliases cannot multiply a field that is expensive to run.
#include "graphql/validation/rules.h"

#include <algorithm>
#include <unordered_set>

namespace graphql::validation {
namespace {

struct Walk {
  const Document& document;
  const RootFieldLimit& limit;
  std::unordered_set<std::string_view> keys;
  std::vector<std::string_view> visited;
  const ast::Field* over = nullptr;  // the first field past the limit

  void Set(ast::SelectionSet set) {
    for (const ast::Selection* selection : set) {
      if (over) return;
      switch (selection->kind) {
        case ast::SelectionKind::kField: {
          const ast::Field& field = ast::AsField(*selection);
          if (std::find(limit.fields.begin(), limit.fields.end(), field.name) == limit.fields.end()) break;
          if (keys.insert(field.ResponseKey()).second && keys.size() > limit.max) over = &field;
          break;
        }
        case ast::SelectionKind::kFragmentSpread: {
          std::string_view name = ast::AsSpread(*selection).name;
          if (std::find(visited.begin(), visited.end(), name) != visited.end()) break;
          visited.push_back(name);
          if (const ast::FragmentDefinition* fragment = document.FindFragment(name))
            Set(fragment->selection_set);
          break;
        }
        case ast::SelectionKind::kInlineFragment: Set(ast::AsInline(*selection).selection_set); break;
      }
    }
  }
};

}  // namespace

void RootFieldLimits(Context& ctx, const ast::OperationDefinition& operation) {
  for (const RootFieldLimit& limit : ctx.options.root_field_limits) {
    Walk walk{ctx.document, limit, {}, {}};
    walk.Set(operation.selection_set);
    if (walk.over) ctx.Report(limit.message, {walk.over->loc});
  }
}

}  // namespace graphql::validation
