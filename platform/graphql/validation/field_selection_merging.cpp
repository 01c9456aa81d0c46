// Field Selection Merging: fields that share a response key within a
// selection set (fragments included) can be merged. When their parents could
// be the same object they must be the same field with the same arguments;
// whatever the parents, they must have the same response shape, and their
// sub-selections must merge too.
//
// Work is bounded by caching: the fields a selection set collects are kept per
// selection set, and the outcome of comparing two field nodes with
// sub-selections, one of them from a fragment, is kept per pair, so a fragment
// spread in many places is compared once. Each conflict is reported once.
// Fragment cycles end the comparison instead of recursing without end, and
// the explanation of a conflict is bounded in length.
#include "graphql/validation/rules.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

namespace graphql::validation {
namespace {

struct MergeField {
  const ast::Field* node;
  const NamedType* parent;      // nullptr when unknown
  const FieldDefinition* def;   // nullptr when unknown
  bool from_fragment;           // collected through a named fragment spread
};

// Response key -> fields, in order of first appearance.
using FieldMap = std::vector<std::pair<std::string_view, std::vector<MergeField>>>;

// Bounds of one conflict's explanation (a sub-conflict may add its own once
// more before the text stops), so that a document cannot make it grow without
// limit.
constexpr size_t kMaxReasonBytes = 1024;
constexpr size_t kMaxLocations = 32;

struct Conflict {
  std::string reason;
  std::vector<Location> locations;
};

bool SameValue(const ast::Value& a, const ast::Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ast::ValueKind::kBoolean: return a.boolean == b.boolean;
    case ast::ValueKind::kNull: return true;
    case ast::ValueKind::kList:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (!SameValue(*a.items[i], *b.items[i])) return false;
      }
      return true;
    case ast::ValueKind::kObject:
      if (a.fields.size() != b.fields.size()) return false;
      for (const ast::ObjectField& fa : a.fields) {
        auto it = std::find_if(b.fields.begin(), b.fields.end(), [&](const auto& fb) { return fb.name == fa.name; });
        if (it == b.fields.end() || !SameValue(*fa.value, *it->value)) return false;
      }
      return true;
    default: return a.text == b.text;
  }
}

bool SameArguments(const ast::Field& a, const ast::Field& b) {
  if (a.arguments.size() != b.arguments.size()) return false;
  for (const ast::Argument& arg : a.arguments) {
    auto it = std::find_if(b.arguments.begin(), b.arguments.end(), [&](const auto& o) { return o.name == arg.name; });
    if (it == b.arguments.end() || !SameValue(*arg.value, *it->value)) return false;
  }
  return true;
}

// Whether two types differ in response shape: list and non-null wrappers must
// match, and leaf types must be the same type.
bool ShapesDiffer(const TypeRef& a, const TypeRef& b) {
  if (a.IsList() || b.IsList()) {
    if (!a.IsList() || !b.IsList()) return true;
    return ShapesDiffer(*a.of, *b.of);
  }
  if (a.IsNonNull() || b.IsNonNull()) {
    if (!a.IsNonNull() || !b.IsNonNull()) return true;
    return ShapesDiffer(*a.of, *b.of);
  }
  if (a.named->IsLeaf() || b.named->IsLeaf()) return a.named != b.named;
  return false;
}

class Merger {
 public:
  explicit Merger(Context& ctx) : ctx_(ctx) {}

  void CheckSet(ast::SelectionSet set, const NamedType* parent) {
    const FieldMap& map = Collect(set, parent);
    for (const auto& [key, fields] : map) {
      for (size_t i = 0; i < fields.size(); ++i) {
        for (size_t j = i + 1; j < fields.size(); ++j) {
          if (fields[i].node == fields[j].node) continue;
          const Conflict* conflict = Compare(fields[i], fields[j], false);
          if (!conflict) continue;
          auto pair = std::minmax(fields[i].node, fields[j].node);
          if (!reported_.insert(pair).second) continue;
          ctx_.Report("Fields \"" + std::string(key) + "\" conflict because " + conflict->reason +
                          ". Use different aliases on the fields to fetch both if this was intentional.",
                      conflict->locations);
        }
      }
    }
  }

 private:
  const FieldMap& Collect(ast::SelectionSet set, const NamedType* parent) {
    auto [it, inserted] = collected_.try_emplace(set.data());
    if (inserted) {
      std::vector<std::string_view> visited;
      CollectInto(set, parent, visited, false, it->second);
    }
    return it->second;
  }

  void CollectInto(ast::SelectionSet set, const NamedType* parent, std::vector<std::string_view>& visited,
                   bool from_fragment, FieldMap& out) {
    for (const ast::Selection* selection : set) {
      switch (selection->kind) {
        case ast::SelectionKind::kField: {
          const ast::Field& field = ast::AsField(*selection);
          const FieldDefinition* def = parent ? ctx_.schema.LookupField(*parent, field.name) : nullptr;
          std::string_view key = field.ResponseKey();
          auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
          if (it == out.end()) {
            out.emplace_back(key, std::vector<MergeField>{});
            it = out.end() - 1;
          }
          it->second.push_back({&field, parent, def, from_fragment});
          break;
        }
        case ast::SelectionKind::kFragmentSpread: {
          const auto& spread = ast::AsSpread(*selection);
          if (std::find(visited.begin(), visited.end(), spread.name) != visited.end()) break;
          visited.push_back(spread.name);
          const ast::FragmentDefinition* fragment = ctx_.document.FindFragment(spread.name);
          if (!fragment) break;
          CollectInto(fragment->selection_set, Composite(fragment->type_condition), visited, true, out);
          break;
        }
        case ast::SelectionKind::kInlineFragment: {
          const auto& inline_fragment = ast::AsInline(*selection);
          const NamedType* type =
              inline_fragment.type_condition.empty() ? parent : Composite(inline_fragment.type_condition);
          CollectInto(inline_fragment.selection_set, type, visited, from_fragment, out);
          break;
        }
      }
    }
  }

  const NamedType* Composite(std::string_view name) const {
    const NamedType* type = ctx_.schema.FindType(name);
    return type && type->IsComposite() ? type : nullptr;
  }

  // The conflict between two fields of one response key, or nullptr.
  const Conflict* Compare(const MergeField& a, const MergeField& b, bool parents_exclusive) {
    // Only pairs that fragments can bring together again are worth keeping;
    // two fields written side by side meet once.
    bool cacheable = (a.from_fragment || b.from_fragment) && !a.node->selection_set.empty() &&
                     !b.node->selection_set.empty();
    auto key = std::make_tuple(std::min(a.node, b.node), std::max(a.node, b.node), parents_exclusive);
    if (cacheable) {
      // A pair still being compared counts as merging: it meets itself again
      // only through a fragment cycle, which another rule reports, and the
      // comparison would otherwise follow the cycle until the stack runs out.
      auto [it, inserted] = pairs_.try_emplace(key);
      if (!inserted) return it->second ? &*it->second : nullptr;
    }
    std::optional<Conflict> conflict = Find(a, b, parents_exclusive);
    if (!cacheable) {
      scratch_ = std::move(conflict);
      return scratch_ ? &*scratch_ : nullptr;
    }
    auto& slot = pairs_[key];
    slot = std::move(conflict);
    return slot ? &*slot : nullptr;
  }

  std::optional<Conflict> Find(const MergeField& a, const MergeField& b, bool parents_exclusive) {
    bool exclusive = parents_exclusive || (a.parent != b.parent && a.parent && b.parent &&
                                           a.parent->kind == TypeKind::kObject && b.parent->kind == TypeKind::kObject);
    std::vector<Location> locations{a.node->loc, b.node->loc};
    if (!exclusive) {
      if (a.node->name != b.node->name) {
        return Conflict{"\"" + std::string(a.node->name) + "\" and \"" + std::string(b.node->name) +
                            "\" are different fields",
                        locations};
      }
      if (!SameArguments(*a.node, *b.node)) return Conflict{"they have differing arguments", locations};
    }
    if (a.def && b.def && ShapesDiffer(*a.def->type, *b.def->type)) {
      return Conflict{"they return conflicting types \"" + a.def->type->ToString() + "\" and \"" +
                          b.def->type->ToString() + "\"",
                      locations};
    }
    if (a.node->selection_set.empty() || b.node->selection_set.empty()) return std::nullopt;
    const NamedType* type_a = a.def ? &a.def->type->Named() : nullptr;
    const NamedType* type_b = b.def ? &b.def->type->Named() : nullptr;
    const FieldMap& map_a = Collect(a.node->selection_set, type_a && type_a->IsComposite() ? type_a : nullptr);
    const FieldMap& map_b = Collect(b.node->selection_set, type_b && type_b->IsComposite() ? type_b : nullptr);
    std::string reasons;
    for (const auto& [key, fields_a] : map_a) {
      // An init-capture, since clang 14 cannot capture a structured binding.
      auto it = std::find_if(map_b.begin(), map_b.end(), [&k = key](const auto& e) { return e.first == k; });
      if (it == map_b.end()) continue;
      for (const MergeField& fa : fields_a) {
        for (const MergeField& fb : it->second) {
          if (fa.node == fb.node) continue;
          const Conflict* sub = Compare(fa, fb, exclusive);
          if (!sub) continue;
          // The conflict is certain now. Its explanation stops growing here:
          // fragments can embed one sub-conflict many times at every level,
          // which would double the text and the locations per level.
          if (reasons.size() >= kMaxReasonBytes) {
            return Conflict{std::move(reasons) + " and other subfields conflict", std::move(locations)};
          }
          if (!reasons.empty()) reasons += " and ";
          reasons += "subfields \"" + std::string(key) + "\" conflict because " + sub->reason;
          size_t room = kMaxLocations > locations.size() ? kMaxLocations - locations.size() : 0;
          locations.insert(locations.end(), sub->locations.begin(),
                           sub->locations.begin() + std::min(room, sub->locations.size()));
        }
      }
    }
    if (reasons.empty()) return std::nullopt;
    return Conflict{std::move(reasons), std::move(locations)};
  }

  Context& ctx_;
  std::unordered_map<const void*, FieldMap> collected_;
  std::map<std::tuple<const ast::Field*, const ast::Field*, bool>, std::optional<Conflict>> pairs_;
  std::set<std::pair<const ast::Field*, const ast::Field*>> reported_;
  std::optional<Conflict> scratch_;
};

}  // namespace

void FieldSelectionMerging(Context& ctx, ast::SelectionSet selection_set, const NamedType* parent) {
  if (!ctx.merge_state) ctx.merge_state = std::make_shared<Merger>(ctx);
  static_cast<Merger*>(ctx.merge_state.get())->CheckSet(selection_set, parent);
}

}  // namespace graphql::validation
