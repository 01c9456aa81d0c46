// Field Selection Merging: fields that share a response key within a
// selection set (fragments included) can be merged. When their parents could
// be the same object they must be the same field with the same arguments;
// whatever the parents, they must have the same response shape, and their
// sub-selections must merge too.
//
// The work stays close to linear in the document. The fields a selection set
// collects (fragments expanded) are kept per selection set, indexed by
// response key. A group of fields of one response key is first checked as a
// whole: all fields of the group at each level of their merged sub-selections
// are compared with one of them, which shows in one pass that no two fields
// from different members of the group can conflict. Only a group where that
// pass finds two different fields is compared pair by pair, and that
// comparison runs the same pass on each response key before comparing its
// fields pairwise. No outcome is kept per pair. Each conflict is reported
// once, and the explanation of a conflict is bounded in length. Documents
// with fragment cycles are left to the cycle rule (their expansion has no
// end); the selection limit bounds the expansion of every other document.
#include "graphql/validation/rules.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

namespace graphql::validation {
namespace {

struct MergeField {
  const ast::Field* node;
  const NamedType* parent;     // nullptr when unknown
  const FieldDefinition* def;  // nullptr when unknown
  bool from_fragment;          // collected through a named fragment spread
};

// Response key -> fields, in order of first appearance. Small maps are
// searched in order; past kIndexFrom keys a hash index takes over.
class FieldMap {
 public:
  using Group = std::pair<std::string_view, std::vector<MergeField>>;

  void Add(std::string_view key, MergeField field) {
    if (index_.empty()) {
      for (Group& g : groups_) {
        if (g.first == key) return g.second.push_back(field);
      }
      groups_.emplace_back(key, std::vector<MergeField>{field});
      if (groups_.size() == kIndexFrom) {
        for (size_t i = 0; i < groups_.size(); ++i) index_.emplace(groups_[i].first, i);
      }
      return;
    }
    auto [it, inserted] = index_.try_emplace(key, groups_.size());
    if (inserted) groups_.emplace_back(key, std::vector<MergeField>{});
    groups_[it->second].second.push_back(field);
  }

  const std::vector<MergeField>* Find(std::string_view key) const {
    if (index_.empty()) {
      for (const Group& g : groups_) {
        if (g.first == key) return &g.second;
      }
      return nullptr;
    }
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &groups_[it->second].second;
  }

  const std::vector<Group>& groups() const { return groups_; }

 private:
  static constexpr size_t kIndexFrom = 16;
  std::vector<Group> groups_;
  std::unordered_map<std::string_view, size_t> index_;
};

// Bounds of one conflict's explanation (a sub-conflict may add its own once
// more before the text stops), so that a document cannot make it grow without
// limit.
constexpr size_t kMaxReasonBytes = 1024;
constexpr size_t kMaxLocations = 32;

// The locations list the first field and the sub-fields on its side, then the
// second field and the sub-fields on its side.
struct Conflict {
  std::string reason;
  std::vector<Location> first, second;

  std::vector<Location> Locations() && {
    first.insert(first.end(), second.begin(), second.end());
    return std::move(first);
  }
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
        auto it = std::find_if(b.fields.begin(), b.fields.end(),
                               [&](const auto& fb) { return fb.name == fa.name; });
        if (it == b.fields.end() || !SameValue(*fa.value, *it->value)) return false;
      }
      return true;
    default: return a.text == b.text;
  }
}

bool SameArguments(const ast::Field& a, const ast::Field& b) {
  if (a.arguments.size() != b.arguments.size()) return false;
  for (const ast::Argument& arg : a.arguments) {
    auto it = std::find_if(b.arguments.begin(), b.arguments.end(),
                           [&](const auto& o) { return o.name == arg.name; });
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

// A field of a merged group, with the field whose sub-selection it comes from
// (itself at the top). Two fields of one origin are never compared as a pair
// of the group: they are a pair of that one field's own selection set, which
// is checked on its own.
struct Member {
  MergeField field;
  const void* origin;
};

class Merger {
 public:
  explicit Merger(Context& ctx) : ctx_(ctx) {}

  void CheckSet(ast::SelectionSet set, const NamedType* parent) {
    const FieldMap& map = Collect(set, parent);
    for (const auto& [key, fields] : map.groups()) {
      if (fields.size() < 2) continue;
      std::vector<Member> members;
      members.reserve(fields.size());
      for (const MergeField& f : fields) members.push_back({f, f.node});
      if (CannotConflict(members)) continue;
      for (size_t i = 0; i < fields.size(); ++i) {
        for (size_t j = i + 1; j < fields.size(); ++j) {
          if (fields[i].node == fields[j].node) continue;
          // A field of the selection set itself comes before one from a
          // fragment spread, as other implementations name them.
          bool swap = fields[i].from_fragment && !fields[j].from_fragment;
          std::optional<Conflict> conflict =
              swap ? Compare(fields[j], fields[i], false) : Compare(fields[i], fields[j], false);
          if (!conflict) continue;
          auto pair = std::minmax(fields[i].node, fields[j].node);
          if (!reported_.insert(pair).second) continue;
          ctx_.Report("Fields \"" + std::string(key) + "\" conflict because " + conflict->reason +
                          ". Use different aliases on the fields to fetch both if this was intentional.",
                      std::move(*conflict).Locations());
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
          out.Add(field.ResponseKey(), {&field, parent, def, from_fragment});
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

  const FieldMap& SubFields(const MergeField& f) {
    const NamedType* type = f.def ? &f.def->type->Named() : nullptr;
    return Collect(f.node->selection_set, type && type->IsComposite() ? type : nullptr);
  }

  // True when no two fields of `members` from different origins can
  // conflict, here or in their merged sub-selections: all of them are the
  // same field with the same arguments and the same shape as the first.
  // False says only that the pairs must be compared: fields of mutually
  // exclusive parents may differ, and fields whose parents met in one
  // selection set are not a pair of the group.
  bool CannotConflict(const std::vector<Member>& members) {
    const Member& first = members.front();
    bool mixed = false;
    const MergeField* typed = nullptr;  // the first with a known definition
    for (const Member& m : members) {
      mixed = mixed || m.origin != first.origin;
      if (m.field.node != first.field.node && (m.field.node->name != first.field.node->name ||
                                               !SameArguments(*m.field.node, *first.field.node))) {
        return !HasTwoOrigins(members);
      }
      if (!m.field.def) continue;
      if (!typed) {
        typed = &m.field;
      } else if (ShapesDiffer(*typed->def->type, *m.field.def->type)) {
        return !HasTwoOrigins(members);
      }
    }
    if (!mixed) return true;
    // Response key -> the merged sub-fields, in order of first appearance.
    std::unordered_map<std::string_view, size_t> index;
    std::vector<std::vector<Member>> merged;
    for (const Member& m : members) {
      if (m.field.node->selection_set.empty()) continue;
      for (const auto& [key, fields] : SubFields(m.field).groups()) {
        auto [it, inserted] = index.try_emplace(key, merged.size());
        if (inserted) merged.emplace_back();
        for (const MergeField& f : fields) merged[it->second].push_back({f, m.field.node});
      }
    }
    for (const std::vector<Member>& sub : merged) {
      if (sub.size() > 1 && !CannotConflict(sub)) return false;
    }
    return true;
  }

  static bool HasTwoOrigins(const std::vector<Member>& members) {
    for (const Member& m : members) {
      if (m.origin != members.front().origin) return true;
    }
    return false;
  }

  // The conflict between two fields of one response key, if any.
  std::optional<Conflict> Compare(const MergeField& a, const MergeField& b, bool parents_exclusive) {
    bool exclusive =
        parents_exclusive || (a.parent != b.parent && a.parent && b.parent &&
                              a.parent->kind == TypeKind::kObject && b.parent->kind == TypeKind::kObject);
    std::vector<Location> first{a.node->loc}, second{b.node->loc};
    if (!exclusive) {
      if (a.node->name != b.node->name) {
        return Conflict{"\"" + std::string(a.node->name) + "\" and \"" + std::string(b.node->name) +
                            "\" are different fields",
                        first, second};
      }
      if (!SameArguments(*a.node, *b.node)) return Conflict{"they have differing arguments", first, second};
    }
    if (a.def && b.def && ShapesDiffer(*a.def->type, *b.def->type)) {
      return Conflict{"they return conflicting types \"" + a.def->type->ToString() + "\" and \"" +
                          b.def->type->ToString() + "\"",
                      first, second};
    }
    if (a.node->selection_set.empty() || b.node->selection_set.empty()) return std::nullopt;
    const FieldMap& map_a = SubFields(a);
    const FieldMap& map_b = SubFields(b);
    std::string reasons;
    for (const auto& [key, fields_a] : map_a.groups()) {
      const std::vector<MergeField>* fields_b = map_b.Find(key);
      if (!fields_b) continue;
      std::vector<Member> members;
      members.reserve(fields_a.size() + fields_b->size());
      for (const MergeField& f : fields_a) members.push_back({f, a.node});
      for (const MergeField& f : *fields_b) members.push_back({f, b.node});
      if (CannotConflict(members)) continue;
      for (const MergeField& fa : fields_a) {
        for (const MergeField& fb : *fields_b) {
          if (fa.node == fb.node) continue;
          std::optional<Conflict> sub = Compare(fa, fb, exclusive);
          if (!sub) continue;
          // The conflict is certain now. Its explanation stops growing here:
          // fragments can embed one sub-conflict many times at every level,
          // which would double the text and the locations per level.
          if (reasons.size() >= kMaxReasonBytes) {
            return Conflict{std::move(reasons) + " and other subfields conflict", std::move(first),
                            std::move(second)};
          }
          if (!reasons.empty()) reasons += " and ";
          reasons += "subfields \"" + std::string(key) + "\" conflict because " + sub->reason;
          for (auto [to, from] : {std::pair{&first, &sub->first}, std::pair{&second, &sub->second}}) {
            size_t used = first.size() + second.size();
            size_t room = kMaxLocations > used ? kMaxLocations - used : 0;
            to->insert(to->end(), from->begin(), from->begin() + std::min(room, from->size()));
          }
        }
      }
    }
    if (reasons.empty()) return std::nullopt;
    return Conflict{std::move(reasons), std::move(first), std::move(second)};
  }

  Context& ctx_;
  std::unordered_map<const void*, FieldMap> collected_;
  std::set<std::pair<const ast::Field*, const ast::Field*>> reported_;
};

}  // namespace

void FieldSelectionMerging(Context& ctx, ast::SelectionSet selection_set, const NamedType* parent) {
  if (ctx.fragment_cycles) return;
  if (!ctx.merge_state) ctx.merge_state = std::make_shared<Merger>(ctx);
  static_cast<Merger*>(ctx.merge_state.get())->CheckSet(selection_set, parent);
}

}  // namespace graphql::validation
