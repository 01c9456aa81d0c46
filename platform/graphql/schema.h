// A GraphQL schema built from type system definition language (SDL) text.
//
//   graphql::SchemaOptions options;
//   options.scalars["Int64"] = graphql::Int64Scalar();
//   auto schema = graphql::BuildSchema(sdl_text, options);
//   if (!schema) { for (auto& e : schema.error()) ...; }
//
// BuildSchema adds the built-in scalars (Int, Float, String, Boolean, ID), the
// built-in directives (@skip, @include, @deprecated, @specifiedBy, @oneOf) and the
// introspection types, applies type and schema extensions of the same text,
// and checks the type system rules (unknown or duplicate names, root types,
// interface implementation, union members, input object cycles, OneOf input
// objects, directive use, default values). It reports every problem found, each with a location
// in the SDL text.
//
// A Schema is immutable once built and safe to share between threads.
#pragma once

#include "graphql/ast.h"
#include "graphql/directive_location.h"
#include "graphql/error.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace graphql {

enum class TypeKind : uint8_t { kScalar, kObject, kInterface, kUnion, kEnum, kInputObject };

// "SCALAR", "OBJECT", ... as introspection names them.
std::string_view TypeKindName(TypeKind kind);

struct NamedType;

// A type as fields, arguments and variables use it: a named type, or a list
// or non-null wrapper around another type reference.
struct TypeRef {
  enum Kind : uint8_t { kNamed, kList, kNonNull } kind = kNamed;
  const NamedType* named = nullptr;  // kNamed
  const TypeRef* of = nullptr;       // kList, kNonNull

  bool IsNonNull() const { return kind == kNonNull; }
  bool IsList() const { return kind == kList; }
  // The named type under all wrappers.
  const NamedType& Named() const;
  // The type without an outer non-null wrapper.
  const TypeRef& Nullable() const { return kind == kNonNull ? *of : *this; }
  std::string ToString() const;  // "[String!]!"
};

bool SameType(const TypeRef& a, const TypeRef& b);

// Input and result coercion of a custom scalar. A hook returns the coerced
// value or a message saying why the value was refused. Missing hooks pass
// values through unchanged (a literal becomes its JSON form).
using ScalarResult = std::expected<boost::json::value, std::string>;
struct ScalarHooks {
  // A resolver's value -> the value written to the response.
  std::function<ScalarResult(const boost::json::value& value)> serialize;
  // A variable's JSON value -> the value resolvers receive.
  std::function<ScalarResult(const boost::json::value& value)> parse_value;
  // A literal of the document -> the value resolvers receive. `variables` is
  // null when the literal is validated before execution (no values known).
  std::function<ScalarResult(const ast::Value& literal, const boost::json::object* variables)> parse_literal;
};

// A signed 64-bit integer written as a JSON number. Accepts integral JSON
// numbers and integer literals in the int64 range; refuses everything else.
ScalarHooks Int64Scalar();

struct InputValue {
  std::string name;
  std::optional<std::string> description;
  const TypeRef* type = nullptr;
  bool has_default = false;
  boost::json::value default_value;  // coerced, when has_default
  std::string default_literal;       // the default in GraphQL syntax, when has_default
  std::optional<std::string> deprecation_reason;
  Location loc;
};

struct FieldDefinition {
  std::string name;
  std::optional<std::string> description;
  std::vector<InputValue> arguments;
  const TypeRef* type = nullptr;
  std::optional<std::string> deprecation_reason;
  const NamedType* parent = nullptr;
  uint32_t index = 0;  // dense over the schema's fields: resolver tables are indexed by it
  Location loc;

  const InputValue* FindArgument(std::string_view name) const;
};

struct EnumValue {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> deprecation_reason;
  Location loc;
};

struct NamedType {
  TypeKind kind = TypeKind::kScalar;
  std::string name;
  std::optional<std::string> description;
  bool builtin = false;  // a built-in scalar or an introspection type
  uint32_t index = 0;    // position in Schema::types()
  Location loc;

  std::vector<FieldDefinition> fields;           // object, interface
  std::vector<const NamedType*> interfaces;      // object, interface
  std::vector<const NamedType*> possible_types;  // union members; objects implementing an interface
  std::vector<EnumValue> enum_values;            // enum
  std::vector<InputValue> input_fields;          // input object
  std::optional<std::string> specified_by_url;   // scalar
  bool one_of = false;                           // input object marked @oneOf
  ScalarHooks hooks;                             // custom scalar

  const FieldDefinition* FindField(std::string_view name) const;
  const EnumValue* FindEnumValue(std::string_view name) const;
  const InputValue* FindInputField(std::string_view name) const;

  bool IsLeaf() const { return kind == TypeKind::kScalar || kind == TypeKind::kEnum; }
  bool IsComposite() const {
    return kind == TypeKind::kObject || kind == TypeKind::kInterface || kind == TypeKind::kUnion;
  }
  bool IsAbstract() const { return kind == TypeKind::kInterface || kind == TypeKind::kUnion; }
  bool IsInput() const { return IsLeaf() || kind == TypeKind::kInputObject; }
  bool IsOutput() const { return kind != TypeKind::kInputObject; }
  // For abstract types: whether `object` is one of the possible types. For an
  // object type: whether it is `object`.
  bool IsPossibleType(const NamedType* object) const;
  // Whether `interface` is among the interfaces this type declares.
  bool Implements(const NamedType* interface) const;

  // Lookup indices, filled when the schema is built.
  std::unordered_map<std::string_view, uint32_t> field_index_;
  std::unordered_map<std::string_view, uint32_t> value_index_;
};

struct DirectiveDefinition {
  std::string name;
  std::optional<std::string> description;
  std::vector<InputValue> arguments;
  std::vector<DirectiveLocation> locations;
  bool repeatable = false;
  bool builtin = false;
  Location loc;

  bool AllowedAt(DirectiveLocation location) const;
  const InputValue* FindArgument(std::string_view name) const;
};

struct SchemaIntrospection;  // the precomputed introspection answers (introspection.h)

class Schema {
 public:
  ~Schema();

  // nullptr when unknown. Introspection types ("__Type", ...) are found too.
  const NamedType* FindType(std::string_view name) const;
  const DirectiveDefinition* FindDirective(std::string_view name) const;

  const NamedType* query_type() const { return query_; }
  const NamedType* mutation_type() const { return mutation_; }          // nullptr when none
  const NamedType* subscription_type() const { return subscription_; }  // nullptr when none
  const NamedType* RootType(ast::OperationType operation) const;
  const std::optional<std::string>& description() const { return description_; }

  // Every named type: those of the SDL in the order they were defined, then
  // the built-in scalars in use and the introspection types.
  const std::vector<const NamedType*>& types() const { return type_list_; }
  // Every directive: those of the SDL in definition order, then the built-ins.
  const std::vector<const DirectiveDefinition*>& directives() const { return directive_list_; }

  // The meta-fields: __typename (on every composite type), and __schema and
  // __type (on the query root type).
  const FieldDefinition& typename_field() const { return *typename_field_; }
  const FieldDefinition& schema_field() const { return *schema_field_; }
  const FieldDefinition& type_field() const { return *type_field_; }

  // The field definition `name` selects on `type`, meta-fields included;
  // nullptr when there is none.
  const FieldDefinition* LookupField(const NamedType& type, std::string_view name) const;

  // One more than the largest FieldDefinition::index.
  uint32_t field_count() const { return field_count_; }

  // A TypeRef wrapping `named` (kept by the schema).
  const TypeRef* RefTo(const NamedType* named) const;

  const SchemaIntrospection& introspection() const { return *introspection_; }

 private:
  friend class SchemaBuilder;
  Schema();

  std::vector<std::unique_ptr<NamedType>> types_;
  std::vector<std::unique_ptr<DirectiveDefinition>> directive_defs_;
  std::vector<std::unique_ptr<TypeRef>> refs_;
  std::vector<std::unique_ptr<FieldDefinition>> meta_fields_;
  std::unordered_map<std::string_view, const NamedType*> type_index_;
  std::unordered_map<std::string_view, const DirectiveDefinition*> directive_index_;
  std::unordered_map<const NamedType*, const TypeRef*> named_refs_;
  std::vector<const NamedType*> type_list_;
  std::vector<const DirectiveDefinition*> directive_list_;
  const NamedType* query_ = nullptr;
  const NamedType* mutation_ = nullptr;
  const NamedType* subscription_ = nullptr;
  std::optional<std::string> description_;
  const FieldDefinition* typename_field_ = nullptr;
  const FieldDefinition* schema_field_ = nullptr;
  const FieldDefinition* type_field_ = nullptr;
  uint32_t field_count_ = 0;
  std::unique_ptr<SchemaIntrospection> introspection_;
  std::vector<DocumentPtr> documents_;  // the SDL documents, kept for their literals
};

using SchemaPtr = std::shared_ptr<const Schema>;

// The schema types of a document's type references ("[ID!]" of a variable
// definition). Named types are the schema's own TypeRefs; the list and
// non-null wrappers made here live as long as this object. Not thread-safe:
// one per validation or execution.
class TypeRefResolver {
 public:
  explicit TypeRefResolver(const Schema& schema) : schema_(schema) {}

  // nullptr when a named type is unknown to the schema.
  const TypeRef* Resolve(const ast::Type& type);

 private:
  const Schema& schema_;
  std::deque<TypeRef> wrappers_;
};

struct SchemaOptions {
  // Hooks of custom scalars by name. A hook for a scalar that the SDL does not
  // define is a schema error.
  std::unordered_map<std::string, ScalarHooks> scalars;
};

// The schema, or every schema error found (at least one).
std::expected<SchemaPtr, std::vector<Error>> BuildSchema(std::string_view sdl,
                                                         const SchemaOptions& options = {});

// Whether some object type can be both of `a` and of `b` (composite types).
bool TypesOverlap(const NamedType& a, const NamedType& b);

}  // namespace graphql
