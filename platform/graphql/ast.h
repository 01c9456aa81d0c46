// The syntax tree of a GraphQL document (executable definitions and the type
// system language).
//
// A `Document` owns its source text and an arena holding every node; names,
// numbers and escape-free strings are views into the source, so a parsed
// document costs one text copy and a few arena blocks. Nodes are plain
// trivially destructible structs linked by pointers and spans. A Document is
// immutable once parsed and safe to share between threads; what execution
// derives from it alone may be kept with it (Document::Derived), set once.
#pragma once

#include "graphql/error.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace graphql {

// Bump allocator for syntax nodes; everything is freed with the arena.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  template <class T, class... Args>
  T* New(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (Allocate(sizeof(T), alignof(T))) T{std::forward<Args>(args)...};
  }

  template <class T>
  std::span<const T> Copy(const T* items, size_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (count == 0) return {};
    T* out = static_cast<T*>(Allocate(sizeof(T) * count, alignof(T)));
    for (size_t i = 0; i < count; ++i) new (out + i) T(items[i]);
    return {out, count};
  }

  std::string_view CopyString(std::string_view text);

  // The bytes of the blocks taken so far.
  size_t bytes() const { return bytes_; }

 private:
  void* Allocate(size_t size, size_t align);

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  size_t bytes_ = 0;
  std::byte* next_ = nullptr;
  size_t left_ = 0;
};

namespace ast {

struct Value;
struct Selection;
using SelectionSet = std::span<const Selection* const>;

struct ObjectField {
  std::string_view name;
  Location loc;
  const Value* value;
};

enum class ValueKind : uint8_t { kVariable, kInt, kFloat, kString, kBoolean, kNull, kEnum, kList, kObject };

struct Value {
  ValueKind kind;
  bool boolean = false;  // kBoolean
  Location loc;
  // kVariable: the name without "$"; kInt/kFloat: the literal text;
  // kString: the decoded value; kEnum: the name.
  std::string_view text;
  std::span<const Value* const> items;  // kList
  std::span<const ObjectField> fields;  // kObject
};

struct Argument {
  std::string_view name;
  Location loc;
  const Value* value;
};

struct Directive {
  std::string_view name;
  Location loc;
  std::span<const Argument> arguments;
};
using Directives = std::span<const Directive>;

// A type reference: a name, a list of a type, or a non-null type.
struct Type {
  enum Kind : uint8_t { kNamed, kList, kNonNull } kind;
  Location loc;
  std::string_view name;  // kNamed
  const Type* of;         // kList, kNonNull
  std::string_view NamedType() const;
};

enum class SelectionKind : uint8_t { kField, kFragmentSpread, kInlineFragment };

struct Selection {
  SelectionKind kind;
  Location loc;
  Directives directives;
};

struct Field : Selection {
  std::string_view alias;  // empty when none
  std::string_view name;
  std::span<const Argument> arguments;
  SelectionSet selection_set;  // empty for leaf fields
  Location selection_set_loc;  // its "{", when there is one
  std::string_view ResponseKey() const { return alias.empty() ? name : alias; }
};

struct FragmentSpread : Selection {
  std::string_view name;
  Location name_loc;
};

struct InlineFragment : Selection {
  std::string_view type_condition;  // empty when none
  Location type_loc;
  SelectionSet selection_set;
};

enum class OperationType : uint8_t { kQuery, kMutation, kSubscription };
std::string_view OperationTypeName(OperationType type);  // "query", "mutation", "subscription"

// A description: on type system definitions, and on operations (not the
// shorthand form), fragments and variable definitions.
struct Description {
  bool present = false;
  std::string_view text;
};

struct VariableDefinition {
  std::string_view name;  // without "$"
  Location loc;
  Location name_loc;  // the name after "$"
  const Type* type;
  const Value* default_value;  // nullptr when none
  Directives directives;
  Description description;
};

struct OperationDefinition {
  OperationType operation;
  std::string_view name;  // empty for anonymous operations
  Location loc;
  Location name_loc;
  Description description;
  std::span<const VariableDefinition> variables;
  Directives directives;
  SelectionSet selection_set;
};

struct FragmentDefinition {
  std::string_view name;
  Location loc;
  Location name_loc;
  Description description;
  std::string_view type_condition;
  Location type_loc;
  Directives directives;
  SelectionSet selection_set;
};

// ---- type system language ----

struct NamedTypeRef {
  std::string_view name;
  Location loc;
};

struct InputValueDefinition {
  Description description;
  std::string_view name;
  Location loc;
  const Type* type;
  const Value* default_value;  // nullptr when none
  Directives directives;
};

struct FieldDefinition {
  Description description;
  std::string_view name;
  Location loc;
  std::span<const InputValueDefinition> arguments;
  const Type* type;
  Directives directives;
};

struct EnumValueDefinition {
  Description description;
  std::string_view name;
  Location loc;
  Directives directives;
};

enum class TypeDefinitionKind : uint8_t { kScalar, kObject, kInterface, kUnion, kEnum, kInputObject };

// A type definition or, with `extension` set, a type extension.
struct TypeDefinition {
  TypeDefinitionKind kind;
  bool extension = false;
  Description description;
  std::string_view name;
  Location loc;
  Directives directives;
  std::span<const NamedTypeRef> interfaces;            // object, interface
  std::span<const FieldDefinition> fields;             // object, interface
  std::span<const NamedTypeRef> members;               // union
  std::span<const EnumValueDefinition> values;         // enum
  std::span<const InputValueDefinition> input_fields;  // input object
};

struct RootOperationTypeDefinition {
  OperationType operation;
  NamedTypeRef type;
};

// A schema definition or, with `extension` set, a schema extension.
struct SchemaDefinition {
  bool extension = false;
  Description description;
  Location loc;
  Directives directives;
  std::span<const RootOperationTypeDefinition> operations;
};

struct DirectiveLocationRef {
  std::string_view name;
  Location loc;
};

struct DirectiveDefinition {
  Description description;
  std::string_view name;
  Location loc;
  std::span<const InputValueDefinition> arguments;
  bool repeatable = false;
  std::span<const DirectiveLocationRef> locations;
};

struct Definition {
  enum Kind : uint8_t { kOperation, kFragment, kSchema, kType, kDirective } kind;
  const void* node;
  Location loc;

  const OperationDefinition& operation() const { return *static_cast<const OperationDefinition*>(node); }
  const FragmentDefinition& fragment() const { return *static_cast<const FragmentDefinition*>(node); }
  const SchemaDefinition& schema() const { return *static_cast<const SchemaDefinition*>(node); }
  const TypeDefinition& type() const { return *static_cast<const TypeDefinition*>(node); }
  const DirectiveDefinition& directive() const { return *static_cast<const DirectiveDefinition*>(node); }
};

// Downcasts of a selection by its kind.
inline const Field& AsField(const Selection& s) { return static_cast<const Field&>(s); }
inline const FragmentSpread& AsSpread(const Selection& s) { return static_cast<const FragmentSpread&>(s); }
inline const InlineFragment& AsInline(const Selection& s) { return static_cast<const InlineFragment&>(s); }

}  // namespace ast

// A parsed document. Build one with ParseDocument (parser.h).
class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document() { delete derived_.load(std::memory_order_acquire); }

  const std::string& source() const { return source_; }
  const std::vector<ast::Definition>& definitions() const { return definitions_; }
  const std::vector<const ast::OperationDefinition*>& operations() const { return operations_; }
  const std::vector<const ast::FragmentDefinition*>& fragments() const { return fragments_; }

  // The fragment of that name (the last one when several share it, as in
  // other implementations; validation refuses that), or nullptr.
  const ast::FragmentDefinition* FindFragment(std::string_view name) const;

  // About what the document keeps in memory: its text, its nodes and indexes.
  size_t MemoryBytes() const;

  // What a later stage works out from the document alone and keeps with it,
  // so that running a cached document does not work it out again. Set once:
  // KeepDerived keeps `derived` unless a value is kept already, and returns
  // the value kept; derived() is read without a lock by any thread.
  struct Derived {
    virtual ~Derived() = default;
  };
  const Derived* derived() const { return derived_.load(std::memory_order_acquire); }
  const Derived* KeepDerived(std::unique_ptr<Derived> derived) const {
    Derived* expected = nullptr;
    if (derived_.compare_exchange_strong(expected, derived.get(), std::memory_order_acq_rel))
      return derived.release();
    return expected;
  }

 private:
  friend class Parser;
  std::string source_;
  Arena arena_;
  std::vector<ast::Definition> definitions_;
  std::vector<const ast::OperationDefinition*> operations_;
  std::vector<const ast::FragmentDefinition*> fragments_;
  std::unordered_map<std::string_view, const ast::FragmentDefinition*> fragment_index_;
  mutable std::atomic<Derived*> derived_{nullptr};
};

using DocumentPtr = std::shared_ptr<const Document>;

// GraphQL text of a value literal ("[1, 2]", "{a: \"x\"}"), for messages.
std::string PrintValue(const ast::Value& value);
// GraphQL text of a type reference ("[Int!]!").
std::string PrintType(const ast::Type& type);
// A string in GraphQL (and JSON) quoting, with escapes for control characters.
std::string QuoteString(std::string_view text);

}  // namespace graphql
