/*
 * Answers questions about a built schema without changing it: finding types, fields, arguments and
 * directives by name, and comparing types. Types, directives, fields and enum values are found
 * through hash indexes that hold positions or pointers, while arguments are found by a linear
 * scan. A lookup that finds nothing returns null. TypeRefResolver turns the type syntax of a
 * document into TypeRefs by combining FindType and RefTo, adding wrappers of its own.
 */
#include "graphql/schema.h"

#include "graphql/introspection.h"

#include <algorithm>

namespace graphql {

// ---- small accessors ----

std::string_view TypeKindName(TypeKind kind) {
  switch (kind) {
    case TypeKind::kScalar: return "SCALAR";
    case TypeKind::kObject: return "OBJECT";
    case TypeKind::kInterface: return "INTERFACE";
    case TypeKind::kUnion: return "UNION";
    case TypeKind::kEnum: return "ENUM";
    case TypeKind::kInputObject: return "INPUT_OBJECT";
  }
  return "SCALAR";
}

const NamedType& TypeRef::Named() const {
  const TypeRef* t = this;
  while (t->kind != kNamed) t = t->of;
  return *t->named;
}

std::string TypeRef::ToString() const {
  switch (kind) {
    case kNamed: return named->name;
    case kList: return "[" + of->ToString() + "]";
    case kNonNull: return of->ToString() + "!";
  }
  return {};
}

// Walks both wrapper chains in step and compares the named types at the end by address, so both
// must come from the same schema. "[ID!]" against "[ID]" agree on the list, then differ as
// kNonNull against kNamed.
bool SameType(const TypeRef& a, const TypeRef& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == TypeRef::kNamed) return a.named == b.named;
  return SameType(*a.of, *b.of);
}

const InputValue* FieldDefinition::FindArgument(std::string_view name) const {
  for (const InputValue& arg : arguments) {
    if (arg.name == name) return &arg;
  }
  return nullptr;
}

const InputValue* DirectiveDefinition::FindArgument(std::string_view name) const {
  for (const InputValue& arg : arguments) {
    if (arg.name == name) return &arg;
  }
  return nullptr;
}

bool DirectiveDefinition::AllowedAt(DirectiveLocation location) const {
  return std::find(locations.begin(), locations.end(), location) != locations.end();
}

const FieldDefinition* NamedType::FindField(std::string_view name) const {
  auto it = field_index_.find(name);
  // Input objects keep positions into input_fields in this same index, so without the kind check
  // such a position would be applied to the wrong vector.
  return it == field_index_.end() || kind == TypeKind::kInputObject ? nullptr : &fields[it->second];
}

const InputValue* NamedType::FindInputField(std::string_view name) const {
  if (kind != TypeKind::kInputObject) return nullptr;
  auto it = field_index_.find(name);
  return it == field_index_.end() ? nullptr : &input_fields[it->second];
}

const EnumValue* NamedType::FindEnumValue(std::string_view name) const {
  auto it = value_index_.find(name);
  return it == value_index_.end() ? nullptr : &enum_values[it->second];
}

bool NamedType::IsPossibleType(const NamedType* object) const {
  if (kind == TypeKind::kObject) return object == this;
  return std::find(possible_types.begin(), possible_types.end(), object) != possible_types.end();
}

bool NamedType::Implements(const NamedType* interface) const {
  return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
}

// An object type can only be itself, so with an object on either side this is one membership test.
// Two different abstract types overlap when they share a possible type.
bool TypesOverlap(const NamedType& a, const NamedType& b) {
  if (&a == &b) return true;
  if (a.kind == TypeKind::kObject) return b.IsPossibleType(&a);
  if (b.kind == TypeKind::kObject) return a.IsPossibleType(&b);
  for (const NamedType* t : a.possible_types) {
    if (b.IsPossibleType(t)) return true;
  }
  return false;
}

Schema::Schema() = default;
Schema::~Schema() = default;

const NamedType* Schema::FindType(std::string_view name) const {
  auto it = type_index_.find(name);
  return it == type_index_.end() ? nullptr : it->second;
}

const DirectiveDefinition* Schema::FindDirective(std::string_view name) const {
  auto it = directive_index_.find(name);
  return it == directive_index_.end() ? nullptr : it->second;
}

const NamedType* Schema::RootType(ast::OperationType operation) const {
  switch (operation) {
    case ast::OperationType::kQuery: return query_;
    case ast::OperationType::kMutation: return mutation_;
    case ast::OperationType::kSubscription: return subscription_;
  }
  return nullptr;
}

const FieldDefinition* Schema::LookupField(const NamedType& type, std::string_view name) const {
  // Ordinary names skip the meta-field comparisons. A "__" name that matches none of them, or
  // __schema away from the query root, falls through to the type's own fields.
  if (name.size() > 2 && name[0] == '_' && name[1] == '_') {
    if (name == "__typename") return type.IsComposite() ? typename_field_ : nullptr;
    if (&type == query_) {
      if (name == "__schema") return schema_field_;
      if (name == "__type") return type_field_;
    }
  }
  return type.FindField(name);
}

const TypeRef* Schema::RefTo(const NamedType* named) const {
  auto it = named_refs_.find(named);
  return it == named_refs_.end() ? nullptr : it->second;
}

const TypeRef* TypeRefResolver::Resolve(const ast::Type& type) {
  if (type.kind == ast::Type::kNamed) {
    const NamedType* named = schema_.FindType(type.name);
    return named ? schema_.RefTo(named) : nullptr;
  }
  const TypeRef* of = Resolve(*type.of);
  // Checked before a wrapper is added, so an unknown name leaves nothing behind in wrappers_.
  if (!of) return nullptr;
  // A deque keeps references to its elements valid as it grows at the end, which `of` and the
  // returned pointers rely on. "[ID!]" adds the non-null wrapper first, then the list pointing to
  // it.
  TypeRef& ref = wrappers_.emplace_back();
  ref.kind = type.kind == ast::Type::kList ? TypeRef::kList : TypeRef::kNonNull;
  ref.of = of;
  return &ref;
}

}  // namespace graphql
