// Field Selections: a selected field exists on the object, interface or union
// in scope (unions offer only __typename). The message suggests the possible
// types that have the field, else fields of similar names.
#include "graphql/validation/rules.h"

#include "graphql/suggestions.h"

#include <algorithm>
#include <map>

namespace graphql::validation {
namespace {

std::vector<std::string_view> TypesWithField(const NamedType& parent, std::string_view name) {
  if (!parent.IsAbstract()) return {};
  std::vector<const NamedType*> types;
  std::map<const NamedType*, int> usage;
  for (const NamedType* object : parent.possible_types) {
    if (!object->FindField(name)) continue;
    if (!usage.count(object)) types.push_back(object);
    usage[object] = 1;
    for (const NamedType* iface : object->interfaces) {
      if (!iface->FindField(name)) continue;
      if (!usage.count(iface)) types.push_back(iface);
      ++usage[iface];
    }
  }
  std::stable_sort(types.begin(), types.end(), [&](const NamedType* a, const NamedType* b) {
    if (usage[a] != usage[b]) return usage[a] > usage[b];
    // Interfaces before the types that implement them.
    if (a->kind == TypeKind::kInterface && b->Implements(a)) return true;
    if (b->kind == TypeKind::kInterface && a->Implements(b)) return false;
    return NaturalCompare(a->name, b->name) < 0;
  });
  std::vector<std::string_view> out;
  for (const NamedType* t : types) out.push_back(t->name);
  return out;
}

}  // namespace

void FieldSelections(Context& ctx, const ast::Field& field, const NamedType& parent,
                     const FieldDefinition* def) {
  if (def) return;
  std::string message =
      "Cannot query field \"" + std::string(field.name) + "\" on type \"" + parent.name + "\".";
  std::string hint = DidYouMean(TypesWithField(parent, field.name), "to use an inline fragment on");
  if (hint.empty() && parent.kind != TypeKind::kUnion) {
    std::vector<std::string_view> names;
    for (const FieldDefinition& f : parent.fields) names.push_back(f.name);
    hint = DidYouMean(SuggestionList(field.name, names));
  }
  ctx.Report(message + hint, {field.loc});
}

}  // namespace graphql::validation
