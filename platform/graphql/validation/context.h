// What the validation rules share: the schema, the document, the errors, and
// facts the walk gathers on the way (fragment spreads and variable usages of
// each operation and fragment).
#pragma once

#include "graphql/ast.h"
#include "graphql/error.h"
#include "graphql/schema.h"
#include "graphql/validation.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace graphql::validation {

// A variable used in a value, with the type expected where it stands.
struct VariableUsage {
  const ast::Value* node;
  const TypeRef* type;                       // nullptr when the position's type is unknown
  bool has_location_default;                 // the argument or input field there has a default
  const NamedType* one_of_parent = nullptr;  // the OneOf input object whose field this is
};

// Facts about one operation or fragment definition.
struct DefinitionFacts {
  std::vector<const ast::FragmentSpread*> spreads;
  std::vector<VariableUsage> usages;
};

class Context {
 public:
  Context(const Schema& schema, const Document& document, const ValidationOptions& options);

  const Schema& schema;
  const Document& document;
  const ValidationOptions& options;
  std::vector<Error> errors;

  // Adds an error. At options.max_errors errors it adds the closing error
  // instead and throws Aborted, which Validate catches.
  void Report(std::string message, std::vector<Location> locations);
  struct Aborted {};

  // Type and directive definitions written in the document itself. They are
  // not executable (Executable Definitions says so), but the other rules take
  // their names as known, as graphql-js does: a type defined there is no
  // unknown type, and a directive defined there is checked against that
  // definition (the last one of a name wins, and wins over the schema's).
  std::unordered_set<std::string_view> document_types;
  std::unordered_map<std::string_view, const ast::DirectiveDefinition*> document_directives;

  // Set by SelectionLimit when fragments spread each other in a cycle.
  bool fragment_cycles = false;

  // The schema type of a type reference of the document; nullptr when a named
  // type is unknown.
  const TypeRef* Resolve(const ast::Type& type) { return types_.Resolve(type); }

  // Facts of an operation or fragment definition, keyed by its node.
  DefinitionFacts& Facts(const void* definition) { return facts_[definition]; }

  // The fragments an operation uses, directly or through other fragments,
  // each once (unknown names skipped).
  std::vector<const ast::FragmentDefinition*> FragmentsOf(const ast::OperationDefinition& operation);

  // Working state of rules that keep caches across the walk.
  std::shared_ptr<void> merge_state;

 private:
  TypeRefResolver types_;
  std::unordered_map<const void*, DefinitionFacts> facts_;
};

}  // namespace graphql::validation
