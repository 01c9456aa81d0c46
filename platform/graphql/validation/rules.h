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
// "Unknown type" with suggestions (type conditions and variable types).
void ReportUnknownType(Context& ctx, std::string_view type_name, Location where);
// `fragment_name` is empty for inline fragments; false when not composite.
bool FragmentsOnCompositeTypes(Context& ctx, const NamedType& type, std::string_view fragment_name,
                               Location where);
void FragmentsMustBeUsed(Context& ctx);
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
void DirectivesUniquePerLocation(Context& ctx, ast::Directives directives);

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
