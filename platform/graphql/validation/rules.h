// The validation rules, one file each (named after the rule). The walk in
// validator.cpp calls the node rules where the node occurs, with the types it
// has worked out, and the document rules once.
#pragma once

#include "graphql/validation/context.h"

#include <span>
#include <string_view>

namespace graphql::validation {

// ---- documents and operations ----
void ExecutableDefinitions(Context& ctx);
void OperationNameUniqueness(Context& ctx);
void LoneAnonymousOperation(Context& ctx);
void SubscriptionSingleRootField(Context& ctx, const ast::OperationDefinition& operation);
// Called for an operation whose root operation type the schema lacks.
void OperationTypeExistence(Context& ctx, const ast::OperationDefinition& operation);
// Selections nested deeper than kMaxNestingDepth through fragment spreads;
// false when found (the other rules are then skipped).
bool NestingDepthLimit(Context& ctx);
// Operations (and unused fragments) with more field selections than
// options.max_selections, fragment spreads expanded; false when found (the
// other rules are then skipped). Also notes fragment cycles in the context.
bool SelectionLimit(Context& ctx);
// More root fields of a RootFieldLimit in one operation than it allows.
void RootFieldLimits(Context& ctx, const ast::OperationDefinition& operation);

// ---- fields ----
// `def` is the field's definition on `parent` (nullptr when there is none).
void FieldSelections(Context& ctx, const ast::Field& field, const NamedType& parent,
                     const FieldDefinition* def);
void FieldSelectionMerging(Context& ctx, ast::SelectionSet selection_set, const NamedType* parent);
void LeafFieldSelections(Context& ctx, const ast::Field& field, const FieldDefinition& def);

// ---- arguments (of fields and directives) ----
// The field or directive that arguments are given to, for messages.
struct ArgumentOwner {
  const NamedType* parent;  // the type in scope for a field; nullptr for a directive
  std::string_view name;    // the field's or the directive's name
};
void ArgumentNames(Context& ctx, std::span<const ast::Argument> arguments,
                   const std::vector<InputValue>& defs, ArgumentOwner owner);
void ArgumentUniqueness(Context& ctx, std::span<const ast::Argument> arguments);
void RequiredArguments(Context& ctx, std::span<const ast::Argument> arguments,
                       const std::vector<InputValue>& defs, ArgumentOwner owner, Location where);

// ---- fragments ----
void FragmentNameUniqueness(Context& ctx);
// The type condition's type, or nullptr (reported) when unknown.
const NamedType* FragmentSpreadTypeExistence(Context& ctx, std::string_view type_name, Location where);
// "Unknown type" with suggestions (type conditions and variable types), unless
// the document itself defines a type of that name.
void ReportUnknownType(Context& ctx, std::string_view type_name, Location where);
// `fragment_name` is empty for inline fragments; false when not composite.
bool FragmentsOnCompositeTypes(Context& ctx, const NamedType& type, std::string_view fragment_name,
                               Location where);
// A fragment counts as used when an operation reaches it, directly or through
// other fragments: one spread only by an unused fragment is unused too.
void FragmentsMustBeUsed(Context& ctx);
// A named type of a type system definition in the document: known to the
// schema, defined by the document, or a built-in scalar.
void TypeSystemTypeName(Context& ctx, std::string_view type_name, Location where);
// The spread's fragment, or nullptr (reported) when undefined.
const ast::FragmentDefinition* FragmentSpreadTargetDefined(Context& ctx, const ast::FragmentSpread& spread);
void FragmentSpreadsMustNotFormCycles(Context& ctx);
void FragmentSpreadIsPossible(Context& ctx, const NamedType& parent, const NamedType& fragment_type,
                              std::string_view fragment_name, Location where);

// ---- values ----
// The literal `value` (not a variable) where `type` is expected.
void ValuesOfCorrectType(Context& ctx, const ast::Value& value, const TypeRef& type);
void InputObjectFieldNames(Context& ctx, const ast::Value& object, const NamedType& type);
void InputObjectFieldUniqueness(Context& ctx, const ast::Value& object);
void InputObjectRequiredFields(Context& ctx, const ast::Value& object, const NamedType& type);
// An object literal for a OneOf input object gives exactly one field, not null.
void OneOfInputObject(Context& ctx, const ast::Value& object, const NamedType& type);

// ---- directives ----
// The directive's definition, or nullptr (reported) when unknown.
const DirectiveDefinition* DirectivesAreDefined(Context& ctx, const ast::Directive& directive);
void DirectivesInValidLocations(Context& ctx, const ast::Directive& directive, const DirectiveDefinition& def,
                                DirectiveLocation where);
// The first use of each directive already seen where uses count together: on
// one node, or on a schema definition and its extensions, or on a type
// definition and its extensions.
using SeenDirectives = std::unordered_map<std::string_view, Location>;
void DirectivesUniquePerLocation(Context& ctx, ast::Directives directives, SeenDirectives& seen);
// A directive that the document itself defines, checked against that
// definition: its locations, its argument names, its required arguments.
void DocumentDirective(Context& ctx, const ast::Directive& directive, const ast::DirectiveDefinition& def,
                       DirectiveLocation where);

// ---- variables ----
void VariableUniqueness(Context& ctx, const ast::OperationDefinition& operation);
// The variable's type when it is a known input type, else nullptr (reported).
const TypeRef* VariablesAreInputTypes(Context& ctx, const ast::VariableDefinition& variable);
void AllVariableUsesDefined(Context& ctx, const ast::OperationDefinition& operation);
void AllVariablesUsed(Context& ctx, const ast::OperationDefinition& operation);
void AllVariableUsagesAllowed(Context& ctx, const ast::OperationDefinition& operation);

// Usages of an operation and of every fragment it uses.
std::vector<VariableUsage> AllUsages(Context& ctx, const ast::OperationDefinition& operation);

}  // namespace graphql::validation
