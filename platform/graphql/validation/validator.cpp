// The walk over a document: works out the type in scope at every selection
// set and the expected type at every value, and calls the rules there.
#include "graphql/validation.h"

#include "graphql/validation/rules.h"

#include <unordered_set>

namespace graphql {
namespace validation {

// Notes the names the document defines for itself, so that later rules can treat them as known. An
// extension introduces no new name and is left out. Of two directive definitions with one name the
// later wins. The map points into the document, which has to outlive the context.
Context::Context(const Schema& schema, const Document& document, const ValidationOptions& options)
    : schema(schema), document(document), options(options), types_(schema) {
  for (const ast::Definition& def : document.definitions()) {
    if (def.kind == ast::Definition::kType && !def.type().extension) document_types.insert(def.type().name);
    if (def.kind == ast::Definition::kDirective) document_directives[def.directive().name] = &def.directive();
  }
}

// Stores one error, or gives up once the limit is full. With max_errors at 2, the third call
// stores the closing error in place of its own and throws, so the list ends with three entries.
// Zero means no limit.
void Context::Report(std::string message, std::vector<Location> locations) {
  if (options.max_errors != 0 && errors.size() >= options.max_errors) {
    Error closing;
    closing.message = "Too many validation errors, error limit reached. Validation aborted.";
    closing.extensions["code"] = kValidationFailedCode;
    errors.push_back(std::move(closing));
    // Leaves the walk or rule from whatever depth it has reached; Validate catches this and keeps
    // the errors gathered so far.
    throw Aborted{};
  }
  Error e;
  e.message = std::move(message);
  e.locations = std::move(locations);
  e.extensions["code"] = kValidationFailedCode;
  errors.push_back(std::move(e));
}

// Returns the fragments an operation reaches, directly or through other fragments, each once. It
// follows the spreads recorded by the walk, so it gives a full answer only after the walk has
// visited the whole document. The explicit stack keeps long chains of fragments off the call
// stack.
std::vector<const ast::FragmentDefinition*> Context::FragmentsOf(const ast::OperationDefinition& operation) {
  std::vector<const ast::FragmentDefinition*> out;
  std::unordered_set<std::string_view> seen;
  std::vector<const void*> pending{&operation};
  while (!pending.empty()) {
    const void* def = pending.back();
    pending.pop_back();
    for (const ast::FragmentSpread* spread : Facts(def).spreads) {
      // Marking a name on first sight is what ends cycles: with A spreading B and B spreading A,
      // the second A is skipped.
      if (!seen.insert(spread->name).second) continue;
      const ast::FragmentDefinition* fragment = document.FindFragment(spread->name);
      if (!fragment) continue;
      out.push_back(fragment);
      pending.push_back(fragment);
    }
  }
  return out;
}

// The operation's own usages come first, then those of the fragments it reaches. A fragment shared
// by two operations counts for both, so its variables are judged against each operation's
// definitions. The list is a copy, and appending leaves the stored facts alone.
std::vector<VariableUsage> AllUsages(Context& ctx, const ast::OperationDefinition& operation) {
  std::vector<VariableUsage> out = ctx.Facts(&operation).usages;
  for (const ast::FragmentDefinition* fragment : ctx.FragmentsOf(operation)) {
    const auto& usages = ctx.Facts(fragment).usages;
    out.insert(out.end(), usages.begin(), usages.end());
  }
  return out;
}

namespace {

// One walker serves the whole document. A null type means "not known": rules that need the type
// are skipped, but the walk goes on so that spreads and variable usages below are still recorded.
class Walker {
 public:
  explicit Walker(Context& ctx) : ctx_(ctx) {}

  void Operation(const ast::OperationDefinition& op) {
    facts_ = &ctx_.Facts(&op);
    // Indexed by the operation's enum value, so the order here has to follow the enum.
    static constexpr DirectiveLocation kWhere[] = {DirectiveLocation::kQuery, DirectiveLocation::kMutation,
                                                   DirectiveLocation::kSubscription};
    Directives(op.directives, kWhere[static_cast<size_t>(op.operation)]);
    VariableUniqueness(ctx_, op);
    for (const ast::VariableDefinition& var : op.variables) {
      const TypeRef* type = VariablesAreInputTypes(ctx_, var);
      if (var.default_value) Value(*var.default_value, type, false);
      Directives(var.directives, DirectiveLocation::kVariableDefinition);
    }
    const NamedType* root = ctx_.schema.RootType(op.operation);
    if (!root) OperationTypeExistence(ctx_, op);
    // With no root type the selections are walked untyped, which is why "mutation { x }" gives one
    // error and no second one about x.
    SelectionSet(op.selection_set, root);
    if (root && op.operation == ast::OperationType::kSubscription) SubscriptionSingleRootField(ctx_, op);
  }

  void Fragment(const ast::FragmentDefinition& fragment) {
    facts_ = &ctx_.Facts(&fragment);
    const NamedType* type = FragmentSpreadTypeExistence(ctx_, fragment.type_condition, fragment.type_loc);
    // Dropping the type avoids follow-up errors: for a fragment on Int, the field x inside it is
    // not reported as well.
    if (type && !FragmentsOnCompositeTypes(ctx_, *type, fragment.name, fragment.type_loc)) type = nullptr;
    Directives(fragment.directives, DirectiveLocation::kFragmentDefinition);
    SelectionSet(fragment.selection_set, type);
  }

  // A type system definition in an executable document is refused by
  // Executable Definitions, and still checked by the rules that apply to its
  // parts: its directives and the names of the types it refers to.
  void TypeSystem(const ast::Definition& def) {
    facts_ = &type_system_facts_;  // variables there belong to no operation
    using L = DirectiveLocation;
    if (def.kind == ast::Definition::kSchema) {
      const ast::SchemaDefinition& schema = def.schema();
      // The seen set belongs to the walker, so a schema definition and its extensions are checked
      // for repeated directives as one.
      Directives(schema.directives, L::kSchema, &schema_directives_);
      for (const ast::RootOperationTypeDefinition& op : schema.operations) TypeName(op.type);
      return;
    }
    if (def.kind == ast::Definition::kDirective) {
      InputValues(def.directive().arguments, L::kArgumentDefinition);
      return;
    }
    const ast::TypeDefinition& type = def.type();
    static constexpr L kWhere[] = {L::kScalar, L::kObject, L::kInterface,
                                   L::kUnion,  L::kEnum,   L::kInputObject};
    // Keyed by type name, so directives on a type and on its extensions share one set. kWhere is
    // indexed by the kind of type and must keep the order of that enum.
    Directives(type.directives, kWhere[static_cast<size_t>(type.kind)], &type_directives_[type.name]);
    for (const ast::NamedTypeRef& ref : type.interfaces) TypeName(ref);
    for (const ast::FieldDefinition& field : type.fields) {
      InputValues(field.arguments, L::kArgumentDefinition);
      TypeName(*field.type);
      Directives(field.directives, L::kFieldDefinition);
    }
    for (const ast::NamedTypeRef& ref : type.members) TypeName(ref);
    for (const ast::EnumValueDefinition& value : type.values) Directives(value.directives, L::kEnumValue);
    InputValues(type.input_fields, L::kInputFieldDefinition);
  }

 private:
  void SelectionSet(ast::SelectionSet set, const NamedType* parent, bool check_merging = true) {
    if (check_merging) FieldSelectionMerging(ctx_, set, parent);
    for (const ast::Selection* selection : set) {
      switch (selection->kind) {
        case ast::SelectionKind::kField: Field(ast::AsField(*selection), parent); break;
        case ast::SelectionKind::kFragmentSpread: Spread(ast::AsSpread(*selection), parent); break;
        case ast::SelectionKind::kInlineFragment: Inline(ast::AsInline(*selection), parent); break;
      }
    }
  }

  void Field(const ast::Field& field, const NamedType* parent) {
    const FieldDefinition* def = parent ? ctx_.schema.LookupField(*parent, field.name) : nullptr;
    if (parent) FieldSelections(ctx_, field, *parent, def);
    ArgumentUniqueness(ctx_, field.arguments);
    if (def) {
      ArgumentNames(ctx_, field.arguments, def->arguments, {parent, def->name});
      RequiredArguments(ctx_, field.arguments, def->arguments, {parent, def->name}, field.loc);
    }
    // Runs even when the field is unknown, so that variables in its arguments still count as used.
    Arguments(field.arguments, def ? &def->arguments : nullptr);
    Directives(field.directives, DirectiveLocation::kField);
    const NamedType* sub = nullptr;
    if (def) {
      LeafFieldSelections(ctx_, field, *def);
      const NamedType& named = def->type->Named();
      // A scalar leaves sub null: in "{ dog { volume { x } } }" the selection on volume is
      // reported, and x is not.
      if (named.IsComposite()) sub = &named;
    }
    if (!field.selection_set.empty()) SelectionSet(field.selection_set, sub);
  }

  void Spread(const ast::FragmentSpread& spread, const NamedType* parent) {
    // Recorded before any check, because FragmentsOf relies on it. The fragment's body is not
    // entered from here; it is walked once, as a definition of its own, so cycles cannot trap the
    // walk.
    facts_->spreads.push_back(&spread);
    Directives(spread.directives, DirectiveLocation::kFragmentSpread);
    const ast::FragmentDefinition* fragment = FragmentSpreadTargetDefined(ctx_, spread);
    if (!fragment || !parent) return;
    const NamedType* type = ctx_.schema.FindType(fragment->type_condition);
    if (type && type->IsComposite()) FragmentSpreadIsPossible(ctx_, *parent, *type, spread.name, spread.loc);
  }

  void Inline(const ast::InlineFragment& fragment, const NamedType* parent) {
    // Without a type condition the enclosing type stays in force.
    const NamedType* type = parent;
    if (!fragment.type_condition.empty()) {
      type = FragmentSpreadTypeExistence(ctx_, fragment.type_condition, fragment.type_loc);
      if (type && !FragmentsOnCompositeTypes(ctx_, *type, {}, fragment.type_loc)) type = nullptr;
      if (type && parent) FragmentSpreadIsPossible(ctx_, *parent, *type, {}, fragment.loc);
    }
    Directives(fragment.directives, DirectiveLocation::kInlineFragment);
    // Its fields merge with the enclosing selection set, which checks them.
    SelectionSet(fragment.selection_set, type, false);
  }

  void Directives(ast::Directives directives, DirectiveLocation where, SeenDirectives* seen = nullptr) {
    if (directives.empty()) return;
    SeenDirectives on_this_node;
    DirectivesUniquePerLocation(ctx_, directives, seen ? *seen : on_this_node);
    for (const ast::Directive& d : directives) {
      ArgumentUniqueness(ctx_, d.arguments);
      // A directive defined in the document takes precedence over one of the same name in the
      // schema. Its argument values are walked without types, just to record the variables in
      // them.
      auto local = ctx_.document_directives.find(d.name);
      if (local != ctx_.document_directives.end()) {
        DocumentDirective(ctx_, d, *local->second, where);
        Arguments(d.arguments, nullptr);
        continue;
      }
      const DirectiveDefinition* def = DirectivesAreDefined(ctx_, d);
      if (def) {
        DirectivesInValidLocations(ctx_, d, *def, where);
        ArgumentNames(ctx_, d.arguments, def->arguments, {nullptr, def->name});
        RequiredArguments(ctx_, d.arguments, def->arguments, {nullptr, def->name}, d.loc);
      }
      Arguments(d.arguments, def ? &def->arguments : nullptr);
    }
  }

  void InputValues(std::span<const ast::InputValueDefinition> values, DirectiveLocation where) {
    for (const ast::InputValueDefinition& value : values) {
      TypeName(*value.type);
      if (value.default_value) Untyped(*value.default_value);
      Directives(value.directives, where);
    }
  }

  void TypeName(const ast::NamedTypeRef& ref) { TypeSystemTypeName(ctx_, ref.name, ref.loc); }
  void TypeName(const ast::Type& type) {
    // Peels off list and non-null wrappers, so [String!]! leads to String.
    const ast::Type* named = &type;
    while (named->kind != ast::Type::kNamed) named = named->of;
    TypeSystemTypeName(ctx_, named->name, named->loc);
  }

  void Arguments(std::span<const ast::Argument> arguments, const std::vector<InputValue>* defs) {
    for (const ast::Argument& arg : arguments) {
      const InputValue* def = nullptr;
      if (defs) {
        for (const InputValue& d : *defs) {
          if (d.name == arg.name) def = &d;
        }
      }
      // An unknown argument has no definition and its value is walked untyped. The default is
      // passed on because it lets a nullable variable stand in a non-null position.
      Value(*arg.value, def ? def->type : nullptr, def && def->has_default);
    }
  }

  // Checks a literal against its expected type and descends into lists and input objects. A
  // variable is only recorded with its position, since the type it was declared with depends on
  // the operation, and a fragment may serve several.
  void Value(const ast::Value& value, const TypeRef* type, bool has_location_default,
             const NamedType* one_of_parent = nullptr) {
    using K = ast::ValueKind;
    if (value.kind == K::kVariable) {
      facts_->usages.push_back({&value, type, has_location_default, one_of_parent});
      return;
    }
    if (!type) {
      Untyped(value);
      return;
    }
    ValuesOfCorrectType(ctx_, value, *type);
    if (value.kind == K::kNull) return;
    const TypeRef& t = type->Nullable();
    if (t.IsList()) {
      if (value.kind == K::kList) {
        for (const ast::Value* item : value.items) Value(*item, t.of, false);
      } else {
        // A single value stands for a list of one: "one" given for [String!] is checked again as
        // String!.
        Value(value, t.of, false);
      }
      return;
    }
    const NamedType& named = *t.named;
    if (named.kind == TypeKind::kInputObject && value.kind == K::kObject) {
      InputObjectFieldNames(ctx_, value, named);
      InputObjectFieldUniqueness(ctx_, value);
      InputObjectRequiredFields(ctx_, value, named);
      if (named.one_of) OneOfInputObject(ctx_, value, named);
      for (const ast::ObjectField& field : value.fields) {
        const InputValue* def = named.FindInputField(field.name);
        // The one-of type is passed to the direct fields only; it marks positions where a nullable
        // variable is not allowed.
        Value(*field.value, def ? def->type : nullptr, def && def->has_default,
              named.one_of ? &named : nullptr);
      }
      return;
    }
    Untyped(value);  // variables inside custom scalar literals still count as used
  }

  void Untyped(const ast::Value& value) {
    if (value.kind == ast::ValueKind::kVariable) {
      facts_->usages.push_back({&value, nullptr, false});
    } else if (value.kind == ast::ValueKind::kList) {
      for (const ast::Value* item : value.items) Untyped(*item);
    } else if (value.kind == ast::ValueKind::kObject) {
      // Whatever the type, an object literal names each field once.
      InputObjectFieldUniqueness(ctx_, value);
      for (const ast::ObjectField& field : value.fields) Untyped(*field.value);
    }
  }

  Context& ctx_;
  // Facts of the definition being walked. Null until Operation, Fragment or TypeSystem sets it, so
  // those are the entry points.
  DefinitionFacts* facts_ = nullptr;
  // Kept outside the context, so AllUsages does not see what is collected here.
  DefinitionFacts type_system_facts_;
  SeenDirectives schema_directives_;
  std::unordered_map<std::string_view, SeenDirectives> type_directives_;
};

}  // namespace
}  // namespace validation

namespace validation {
namespace {

// The order matters. The two limits come first and stop validation, because the walk and the rules
// behind it recurse or expand fragments. The walk then fills the facts.
void ValidateIn(Context& ctx) {
  const Document& document = ctx.document;
  if (!NestingDepthLimit(ctx)) return;
  if (!SelectionLimit(ctx)) return;
  ExecutableDefinitions(ctx);
  OperationNameUniqueness(ctx);
  LoneAnonymousOperation(ctx);
  FragmentNameUniqueness(ctx);
  Walker walker(ctx);
  for (const ast::Definition& def : document.definitions()) {
    if (def.kind == ast::Definition::kOperation) walker.Operation(def.operation());
    if (def.kind == ast::Definition::kFragment) walker.Fragment(def.fragment());
    if (def.kind == ast::Definition::kSchema || def.kind == ast::Definition::kType ||
        def.kind == ast::Definition::kDirective) {
      walker.TypeSystem(def);
    }
  }
  // From here on the rules look across definitions and need the spreads and usages of the whole
  // document, since a fragment may be defined after its use.
  FragmentsMustBeUsed(ctx);
  FragmentSpreadsMustNotFormCycles(ctx);
  for (const ast::OperationDefinition* op : document.operations()) {
    AllVariableUsesDefined(ctx, *op);
    AllVariablesUsed(ctx, *op);
    AllVariableUsagesAllowed(ctx, *op);
    RootFieldLimits(ctx, *op);
  }
}

}  // namespace
}  // namespace validation

std::vector<Error> Validate(const Schema& schema, const Document& document,
                            const ValidationOptions& options) {
  validation::Context ctx(schema, document, options);
  try {
    validation::ValidateIn(ctx);
  } catch (const validation::Context::Aborted&) {
    // The closing error is the last one.
  }
  // The list is a member, not a local variable, so without the explicit move it would be copied.
  return std::move(ctx.errors);
}

}  // namespace graphql
