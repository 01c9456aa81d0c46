/*
 * Builds a schema from SDL text and answers the lookups made on it afterwards. BuildSchema runs a
 * SchemaBuilder, which parses the text, collects definitions by name, resolves the types they
 * refer to, checks the rules between them and last fills the indexes that the lookups read. The
 * passes share tables that tie each built member to its syntax node, by position in a vector, so a
 * pass must not reorder or shrink those vectors. Errors gather in one list, and Build stops at set
 * points when it is not empty, so later passes can rely on what earlier ones established.
 */
#include "graphql/schema.h"

#include "graphql/introspection.h"
#include "graphql/parser.h"
#include "graphql/values.h"

#include <algorithm>
#include <map>
#include <set>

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

// Strips list and non-null layers, so "[User!]!" gives User. The walk ends because each chain of
// `of` pointers finishes in a kNamed reference.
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

// Compares layer by layer and, at the bottom, by the address of the named type. "[Int]" and
// "[Int!]" agree on the list and differ below it. Types of two different schemas are never the
// same, even under equal names.
bool SameType(const TypeRef& a, const TypeRef& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == TypeRef::kNamed) return a.named == b.named;
  return SameType(*a.of, *b.of);
}

// The pointer leads into the arguments vector, so it holds only while that vector is unchanged.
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
  // field_index_ serves both output fields and input fields, so the kind must be checked before a
  // position is used on `fields`. The index is empty until IndexMembers has run, and until then
  // nothing is found.
  auto it = field_index_.find(name);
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

// An object's only possible type is itself. Unions get their list in BuildMembers, but interfaces
// only in ComputePossibleTypes, so an interface answers false to everything before that pass.
bool NamedType::IsPossibleType(const NamedType* object) const {
  if (kind == TypeKind::kObject) return object == this;
  return std::find(possible_types.begin(), possible_types.end(), object) != possible_types.end();
}

bool NamedType::Implements(const NamedType* interface) const {
  return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
}

// Tells whether some object could be of both types. Two different objects never overlap, since an
// object's possible type is itself alone; two abstract types do when they share one member, as
// Cat|Dog and Dog|Fish share Dog.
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

// Reads the index filled by Finish from the type list. A built-in scalar that nothing in the
// schema refers to is not in that list, so it is not found here.
const NamedType* Schema::FindType(std::string_view name) const {
  auto it = type_index_.find(name);
  return it == type_index_.end() ? nullptr : it->second;
}

const DirectiveDefinition* Schema::FindDirective(std::string_view name) const {
  auto it = directive_index_.find(name);
  return it == directive_index_.end() ? nullptr : it->second;
}

// Null means that the schema does not offer the operation.
const NamedType* Schema::RootType(ast::OperationType operation) const {
  switch (operation) {
    case ast::OperationType::kQuery: return query_;
    case ast::OperationType::kMutation: return mutation_;
    case ast::OperationType::kSubscription: return subscription_;
  }
  return nullptr;
}

// Meta-fields are not stored in any type's own fields, so they are matched by name first.
// "__typename" is found on every composite type, "__schema" and "__type" on the query root alone;
// other names go on to the ordinary lookup.
const FieldDefinition* Schema::LookupField(const NamedType& type, std::string_view name) const {
  if (name.size() > 2 && name[0] == '_' && name[1] == '_') {
    if (name == "__typename") return type.IsComposite() ? typename_field_ : nullptr;
    if (&type == query_) {
      if (name == "__schema") return schema_field_;
      if (name == "__type") return type_field_;
    }
  }
  return type.FindField(name);
}

// Finish makes a reference for every listed type, so null here means a type outside the type list.
const TypeRef* Schema::RefTo(const NamedType* named) const {
  auto it = named_refs_.find(named);
  return it == named_refs_.end() ? nullptr : it->second;
}

// Named types reuse the schema's own reference, while list and non-null layers are made here and
// kept in wrappers_. A returned wrapper therefore lives no longer than this resolver.
const TypeRef* TypeRefResolver::Resolve(const ast::Type& type) {
  if (type.kind == ast::Type::kNamed) {
    const NamedType* named = schema_.FindType(type.name);
    return named ? schema_.RefTo(named) : nullptr;
  }
  const TypeRef* of = Resolve(*type.of);
  if (!of) return nullptr;
  // Added after the recursion: an unknown name leaves no unfinished wrapper behind, and no
  // reference into wrappers_ is held while deeper layers are being added.
  TypeRef& ref = wrappers_.emplace_back();
  ref.kind = type.kind == ast::Type::kList ? TypeRef::kList : TypeRef::kNonNull;
  ref.of = of;
  return &ref;
}

// ---- building ----

class SchemaBuilder {
 public:
  // Only a reference to the options is kept, so they must outlive the builder.
  explicit SchemaBuilder(const SchemaOptions& options) : options_(options), schema_(new Schema()) {}

  // Runs the passes in an order they depend on and gives back either the schema or all errors
  // found up to the next stopping point. It can run once per builder, since the result moves out
  // of schema_ and errors_.
  std::expected<SchemaPtr, std::vector<Error>> Build(std::string_view sdl) {
    // Schemas are the server's own text: no token limit.
    auto builtin = ParseDocument(std::string(BuiltinSdl()), {.max_tokens = 0});
    if (!builtin) return std::unexpected(std::vector<Error>{builtin.error()});
    auto user = ParseDocument(std::string(sdl), {.max_tokens = 0});
    if (!user) {
      Error e = std::move(user.error());
      // Without extensions, code() of this error is empty.
      e.extensions.clear();
      return std::unexpected(std::vector<Error>{std::move(e)});
    }
    // The builder's tables point at nodes of both documents until the last pass, so neither may go
    // away before then.
    schema_->documents_ = {*builtin, *user};
    // Built-in scalars and the built-in document come before the user's text, so a clashing user
    // definition is the one that is refused: "scalar Int" reports that Int is built in.
    AddBuiltinScalars();
    Collect(**builtin, true);
    Collect(**user, false);
    if (!errors_.empty()) return std::unexpected(std::move(errors_));
    // Extensions join their types before any member is built, so BuildMembers can walk a
    // definition and its extensions as one.
    ApplyExtensions();
    BuildMembers();
    IndexMembers();
    BuildDirectives();
    BuildRoots();
    // Each failed type lookup has logged an error, so past this point every field, argument and
    // input field has a type.
    if (!errors_.empty()) return std::unexpected(std::move(errors_));
    CheckImplementations();
    CheckInputCycles();
    ComputePossibleTypes();
    // Needs the arguments of directive definitions, built by BuildDirectives, and sets the
    // deprecation reasons that the next check compares.
    ApplyDirectives();
    CheckImplementationDeprecation();
    CheckDefaultCycles();
    // CoerceDefaults fills nested defaults into outer ones, so defaults that lead back to
    // themselves must be refused first.
    if (!errors_.empty()) return std::unexpected(std::move(errors_));
    CoerceDefaults();
    ApplyScalarHooks();
    if (!errors_.empty()) return std::unexpected(std::move(errors_));
    Finish();
    return SchemaPtr(schema_.release());
  }

 private:
  // Built-in scalars have no nodes, as they do not come from SDL. For other types nodes[0] is the
  // definition, which ApplyDirectives counts on.
  struct TypeInfo {
    NamedType* type;
    std::vector<const ast::TypeDefinition*> nodes;  // definition first, then extensions
  };

  // A location whose line is 0 is dropped, so a caller may pass an empty one when there is no
  // place in the text to point at.
  void Err(std::string message, std::initializer_list<Location> locs) {
    Error e;
    e.message = std::move(message);
    for (Location l : locs) {
      if (l.line) e.locations.push_back(l);
    }
    errors_.push_back(std::move(e));
  }

  // The bare name "__" counts as reserved too, while "_id" does not.
  static bool Reserved(std::string_view name) { return name.size() >= 2 && name[0] == '_' && name[1] == '_'; }

  // Keeps an absent description apart from one that is present but empty.
  static std::optional<std::string> Text(const ast::Description& d) {
    if (!d.present) return std::nullopt;
    return std::string(d.text);
  }

  // The schema owns the type from here on. The raw pointer stays good while types_ grows, because
  // growth moves only the owning pointers and not the types.
  NamedType* NewType(TypeKind kind, std::string_view name, bool builtin, Location loc) {
    auto type = std::make_unique<NamedType>();
    type->kind = kind;
    type->name = std::string(name);
    type->builtin = builtin;
    type->loc = loc;
    NamedType* raw = type.get();
    schema_->types_.push_back(std::move(type));
    return raw;
  }

  void AddBuiltinScalars() {
    static constexpr std::pair<std::string_view, std::string_view> kScalars[] = {
        {"Int", "The `Int` scalar type represents a signed 32-bit integer."},
        {"Float", "The `Float` scalar type represents a finite double-precision floating-point number."},
        {"String", "The `String` scalar type represents text as a sequence of Unicode characters."},
        {"Boolean", "The `Boolean` scalar type represents `true` or `false`."},
        {"ID", "The `ID` scalar type represents a unique identifier, written as a string."},
    };
    for (auto [name, description] : kScalars) {
      NamedType* t = NewType(TypeKind::kScalar, name, true, {});
      t->description = std::string(description);
      infos_.emplace(t->name, TypeInfo{t, {}});
      // Kept apart from order_, since Finish lists just those scalars that are in use.
      builtin_scalars_.push_back(t);
    }
  }

  static TypeKind KindOf(ast::TypeDefinitionKind kind) {
    switch (kind) {
      case ast::TypeDefinitionKind::kScalar: return TypeKind::kScalar;
      case ast::TypeDefinitionKind::kObject: return TypeKind::kObject;
      case ast::TypeDefinitionKind::kInterface: return TypeKind::kInterface;
      case ast::TypeDefinitionKind::kUnion: return TypeKind::kUnion;
      case ast::TypeDefinitionKind::kEnum: return TypeKind::kEnum;
      case ast::TypeDefinitionKind::kInputObject: return TypeKind::kInputObject;
    }
    return TypeKind::kScalar;
  }

  static std::string_view KindWord(TypeKind kind) {
    switch (kind) {
      case TypeKind::kScalar: return "scalar";
      case TypeKind::kObject: return "object";
      case TypeKind::kInterface: return "interface";
      case TypeKind::kUnion: return "union";
      case TypeKind::kEnum: return "enum";
      case TypeKind::kInputObject: return "input object";
    }
    return "";
  }

  // Sorts definitions into tables and resolves no type references, so a type may be used above the
  // place where it is defined. The first definition of a name wins; later ones are reported and
  // dropped. `builtin` lifts the ban on names that begin with "__".
  void Collect(const Document& doc, bool builtin) {
    for (const ast::Definition& def : doc.definitions()) {
      switch (def.kind) {
        case ast::Definition::kOperation:
        case ast::Definition::kFragment:
          Err("A schema document must not contain operations or fragments.", {def.loc});
          break;
        case ast::Definition::kSchema:
          if (def.schema().extension) {
            schema_extensions_.push_back(&def.schema());
          } else if (schema_def_) {
            Err("There can be only one schema definition.", {schema_def_->loc, def.loc});
          } else {
            schema_def_ = &def.schema();
          }
          break;
        case ast::Definition::kType: {
          const ast::TypeDefinition& t = def.type();
          if (t.extension) {
            // Set aside until both documents are read, because an extension may come before the
            // type it extends.
            extensions_.push_back(&t);
            break;
          }
          if (!builtin && Reserved(t.name)) {
            Err("Name \"" + std::string(t.name) +
                    "\" must not begin with \"__\", which is reserved by introspection.",
                {t.loc});
            break;
          }
          auto it = infos_.find(std::string(t.name));
          if (it != infos_.end()) {
            if (it->second.type->builtin) {
              Err("Type \"" + std::string(t.name) + "\" is built in and cannot be defined again.", {t.loc});
            } else {
              Err("There can be only one type named \"" + std::string(t.name) + "\".",
                  {it->second.type->loc, t.loc});
            }
            break;
          }
          NamedType* type = NewType(KindOf(t.kind), t.name, builtin, t.loc);
          type->description = Text(t.description);
          infos_.emplace(type->name, TypeInfo{type, {&t}});
          // infos_ is sorted by name, so the order in which the SDL defines types is kept only in
          // order_.
          if (!builtin)
            order_.push_back(type);
          else
            introspection_types_.push_back(type);
          break;
        }
        case ast::Definition::kDirective: {
          const ast::DirectiveDefinition& d = def.directive();
          if (!builtin && Reserved(d.name)) {
            Err("Name \"" + std::string(d.name) +
                    "\" must not begin with \"__\", which is reserved by introspection.",
                {d.loc});
            break;
          }
          if (directive_nodes_.count(std::string(d.name))) {
            const auto& [prev, prev_node] = directive_nodes_[std::string(d.name)];
            if (prev->builtin) {
              Err("Directive \"@" + std::string(d.name) + "\" is built in and cannot be defined again.",
                  {d.loc});
            } else {
              Err("There can be only one directive named \"@" + std::string(d.name) + "\".",
                  {prev->loc, d.loc});
            }
            break;
          }
          auto directive = std::make_unique<DirectiveDefinition>();
          directive->name = std::string(d.name);
          directive->description = Text(d.description);
          directive->repeatable = d.repeatable;
          directive->builtin = builtin;
          directive->loc = d.loc;
          for (const auto& where : d.locations) {
            auto location = ParseDirectiveLocation(where.name);
            // AllowedAt looks at the locations gathered so far, which makes it the test for
            // repeats. The repeated one is still added, but its error ends the build after
            // Collect.
            if (directive->AllowedAt(*location)) {
              Err("Directive \"@" + directive->name + "\" names the location " + std::string(where.name) +
                      " twice.",
                  {where.loc});
            }
            directive->locations.push_back(*location);
          }
          // The node is kept beside the definition because the arguments need their types
          // resolved, which waits for BuildDirectives.
          directive_nodes_[directive->name] = {directive.get(), &d};
          (builtin ? builtin_directives_ : user_directives_).push_back(directive.get());
          schema_->directive_defs_.push_back(std::move(directive));
          break;
        }
      }
    }
  }

  // Appends each valid extension to its type's nodes, after the definition and in text order.
  // Built-in types are closed to extension, and the kinds must match: "extend type Pet" fails when
  // Pet is an interface.
  void ApplyExtensions() {
    for (const ast::TypeDefinition* ext : extensions_) {
      auto it = infos_.find(std::string(ext->name));
      if (it == infos_.end()) {
        Err("Cannot extend type \"" + std::string(ext->name) + "\" because it is not defined.", {ext->loc});
        continue;
      }
      NamedType* type = it->second.type;
      if (type->builtin) {
        Err("Cannot extend the built-in type \"" + type->name + "\".", {ext->loc});
        continue;
      }
      if (type->kind != KindOf(ext->kind)) {
        Err("Cannot extend non-" + std::string(KindWord(KindOf(ext->kind))) + " type \"" + type->name + "\".",
            {type->loc, ext->loc});
        continue;
      }
      it->second.nodes.push_back(ext);
    }
  }

  // ---- type references ----
  const TypeRef* Named(const NamedType* named) {
    // Each named type has a single reference, made at first use. Wrappers and fields share it, and
    // Schema::RefTo later reads the same cache.
    auto it = schema_->named_refs_.find(named);
    if (it != schema_->named_refs_.end()) return it->second;
    auto ref = std::make_unique<TypeRef>();
    ref->kind = TypeRef::kNamed;
    ref->named = named;
    const TypeRef* raw = ref.get();
    schema_->refs_.push_back(std::move(ref));
    schema_->named_refs_.emplace(named, raw);
    return raw;
  }

  // Wrappers are not shared: two fields of type "[Int]" get two list references. Type equality
  // must therefore go through SameType and not compare TypeRef addresses.
  const TypeRef* Wrap(TypeRef::Kind kind, const TypeRef* of) {
    auto ref = std::make_unique<TypeRef>();
    ref->kind = kind;
    ref->of = of;
    const TypeRef* raw = ref.get();
    schema_->refs_.push_back(std::move(ref));
    return raw;
  }

  // Works during the build, while the schema's own type index is still empty, and also finds
  // built-in scalars that are not yet in use.
  NamedType* Lookup(std::string_view name) {
    auto it = infos_.find(std::string(name));
    return it == infos_.end() ? nullptr : it->second.type;
  }

  // nullptr (with an error) when a named type is unknown.
  const TypeRef* Resolve(const ast::Type& type) {
    // Resolves from the inside out: for "[User!]" first User, then the non-null layer, then the
    // list. Null from the inside passes straight out, so an unknown name is reported once however
    // deeply it is wrapped.
    switch (type.kind) {
      case ast::Type::kNamed: {
        NamedType* named = Lookup(type.name);
        if (!named) {
          Err("Unknown type \"" + std::string(type.name) + "\".", {type.loc});
          return nullptr;
        }
        // Finish consults this set to choose which built-in scalars to list.
        used_.insert(named);
        return Named(named);
      }
      case ast::Type::kList: {
        const TypeRef* of = Resolve(*type.of);
        return of ? Wrap(TypeRef::kList, of) : nullptr;
      }
      case ast::Type::kNonNull: {
        const TypeRef* of = Resolve(*type.of);
        return of ? Wrap(TypeRef::kNonNull, of) : nullptr;
      }
    }
    return nullptr;
  }

  // ---- members ----
  void BuildInputValues(std::span<const ast::InputValueDefinition> nodes, std::vector<InputValue>& out,
                        const std::string& owner, bool arguments) {
    // Serves field arguments, directive arguments and input fields. The label names the value in
    // messages: "Query.user(id:)" for a field argument, "@tag(name:)" for a directive argument,
    // "Filter.name" for an input field.
    for (const ast::InputValueDefinition& node : nodes) {
      std::string label =
          arguments ? owner + "(" + std::string(node.name) + ":)" : owner + "." + std::string(node.name);
      // current_builtin_ covers built-in owners whose names lack the reserved prefix, such as a
      // built-in directive.
      bool builtin = owner.starts_with("__") || owner.starts_with("@__") || current_builtin_;
      if (!builtin && Reserved(node.name)) {
        Err("Name \"" + std::string(node.name) +
                "\" must not begin with \"__\", which is reserved by introspection.",
            {node.loc});
        continue;
      }
      // `out` already holds what earlier nodes of the same owner gave, so this also catches an
      // extension that repeats an input field of the definition.
      bool duplicate = false;
      for (const InputValue& v : out) duplicate = duplicate || v.name == node.name;
      if (duplicate) {
        Err(std::string(arguments ? "Argument" : "Input field") + " \"" + label +
                "\" can only be defined once.",
            {node.loc});
        continue;
      }
      InputValue value;
      value.name = std::string(node.name);
      value.description = Text(node.description);
      value.loc = node.loc;
      // Set ahead of the value itself, which CoerceDefaults computes much later: the checks for
      // required arguments in between need to know that a default exists.
      value.has_default = node.default_value != nullptr;
      value.type = Resolve(*node.type);
      // A value of the wrong type is reported but still added, so it counts in the checks for
      // duplicates and for types without members.
      if (value.type && !value.type->Named().IsInput()) {
        Err("The type of \"" + label + "\" must be an input type but got \"" + value.type->ToString() + "\".",
            {node.type->loc});
      }
      out.push_back(std::move(value));
      // Stores the vector and a position rather than the value's address, because the next
      // push_back may move the values.
      input_nodes_.push_back({&out, out.size() - 1, &node, label});
    }
  }

  // Fills every type from its definition and extensions, then builds field arguments in a second
  // loop. Types are visited in name order, and a faulty member is reported and mostly skipped so
  // that one run can show many errors.
  void BuildMembers() {
    for (auto& [name, info] : infos_) {
      NamedType* type = info.type;
      if (info.nodes.empty()) continue;  // built-in scalars
      current_builtin_ = type->builtin;
      for (const ast::TypeDefinition* node : info.nodes) {
        for (const ast::FieldDefinition& f : node->fields) {
          if (!type->builtin && Reserved(f.name)) {
            Err("Name \"" + std::string(f.name) +
                    "\" must not begin with \"__\", which is reserved by introspection.",
                {f.loc});
            continue;
          }
          // Compares with the fields of the definition and of earlier extensions alike, since all
          // of them land in one vector.
          if (std::any_of(type->fields.begin(), type->fields.end(),
                          [&](auto& x) { return x.name == f.name; })) {
            Err("Field \"" + type->name + "." + std::string(f.name) + "\" can only be defined once.",
                {f.loc});
            continue;
          }
          FieldDefinition field;
          field.name = std::string(f.name);
          field.description = Text(f.description);
          field.loc = f.loc;
          field.type = Resolve(*f.type);
          if (field.type && !field.type->Named().IsOutput()) {
            Err("The type of \"" + type->name + "." + field.name + "\" must be an output type but got \"" +
                    field.type->ToString() + "\".",
                {f.type->loc});
          }
          type->fields.push_back(std::move(field));
          // Remembered by position, because type->fields may still grow and move its elements.
          field_nodes_.push_back({type, type->fields.size() - 1, &f});
        }
        for (const ast::NamedTypeRef& ref : node->interfaces) {
          NamedType* iface = Lookup(ref.name);
          if (!iface) {
            Err("Unknown type \"" + std::string(ref.name) + "\".", {ref.loc});
          } else if (iface->kind != TypeKind::kInterface) {
            Err("Type \"" + type->name + "\" must only implement interface types, it cannot implement \"" +
                    iface->name + "\".",
                {ref.loc});
          } else if (iface == type) {
            Err("Type \"" + type->name + "\" cannot implement itself.", {ref.loc});
          } else if (type->Implements(iface)) {
            // Implements reads the list being filled here, so an interface repeated in an
            // extension is caught as well.
            Err("Type \"" + type->name + "\" can only implement \"" + iface->name + "\" once.", {ref.loc});
          } else {
            type->interfaces.push_back(iface);
            used_.insert(iface);
          }
        }
        for (const ast::NamedTypeRef& ref : node->members) {
          NamedType* member = Lookup(ref.name);
          if (!member) {
            Err("Unknown type \"" + std::string(ref.name) + "\".", {ref.loc});
          } else if (member->kind != TypeKind::kObject) {
            Err("Union type \"" + type->name + "\" can only include object types, it cannot include \"" +
                    member->name + "\".",
                {ref.loc});
          } else if (type->IsPossibleType(member)) {
            // For a union, IsPossibleType searches the members added so far and thus finds
            // repeats.
            Err("Union type \"" + type->name + "\" can only include type \"" + member->name + "\" once.",
                {ref.loc});
          } else {
            type->possible_types.push_back(member);
            used_.insert(member);
          }
        }
        for (const ast::EnumValueDefinition& v : node->values) {
          if (std::any_of(type->enum_values.begin(), type->enum_values.end(),
                          [&](auto& x) { return x.name == v.name; })) {
            Err("Enum value \"" + type->name + "." + std::string(v.name) + "\" can only be defined once.",
                {v.loc});
            continue;
          }
          EnumValue value;
          value.name = std::string(v.name);
          value.description = Text(v.description);
          value.loc = v.loc;
          type->enum_values.push_back(std::move(value));
          enum_nodes_.push_back({type, type->enum_values.size() - 1, &v});
        }
        BuildInputValues(node->input_fields, type->input_fields, type->name, false);
      }
      // Checked once all nodes are merged, so members that come only from an extension are enough.
      // Scalars have no members to ask for.
      switch (type->kind) {
        case TypeKind::kObject:
        case TypeKind::kInterface:
          if (type->fields.empty())
            Err("Type \"" + type->name + "\" must define one or more fields.", {type->loc});
          break;
        case TypeKind::kUnion:
          if (type->possible_types.empty()) {
            Err("Union type \"" + type->name + "\" must define one or more member types.", {type->loc});
          }
          break;
        case TypeKind::kEnum:
          if (type->enum_values.empty())
            Err("Enum type \"" + type->name + "\" must define one or more values.", {type->loc});
          break;
        case TypeKind::kInputObject:
          if (type->input_fields.empty()) {
            Err("Input object type \"" + type->name + "\" must define one or more fields.", {type->loc});
          }
          break;
        case TypeKind::kScalar: break;
      }
    }
    // Arguments last: field vectors no longer move.
    for (auto& [type, index, node] : field_nodes_) {
      current_builtin_ = type->builtin;
      BuildInputValues(node->arguments, type->fields[index].arguments,
                       type->name + "." + std::string(node->name), true);
    }
    current_builtin_ = false;
  }

  // Name lookups of every type; the member vectors no longer change.
  void IndexMembers() {
    // Maps each name to its position, as in id to 0 and name to 1 for a type with these two
    // fields. The lookups turn a position back into a pointer, so members must not be reordered
    // after this.
    for (auto& owned : schema_->types_) {
      NamedType* t = owned.get();
      for (size_t f = 0; f < t->fields.size(); ++f)
        t->field_index_.emplace(t->fields[f].name, static_cast<uint32_t>(f));
      for (size_t f = 0; f < t->input_fields.size(); ++f) {
        t->field_index_.emplace(t->input_fields[f].name, static_cast<uint32_t>(f));
      }
      for (size_t v = 0; v < t->enum_values.size(); ++v) {
        t->value_index_.emplace(t->enum_values[v].name, static_cast<uint32_t>(v));
      }
    }
  }

  // Runs when all types are known, so an argument may use any input type of the schema. Each
  // definition is owned by its own pointer, so the address of its arguments vector stays fixed.
  void BuildDirectives() {
    for (auto& [name, entry] : directive_nodes_) {
      auto& [directive, node] = entry;
      current_builtin_ = directive->builtin;
      BuildInputValues(node->arguments, directive->arguments, "@" + directive->name, true);
    }
    current_builtin_ = false;
  }

  // Sets one root from a schema definition or extension. An operation can be given a root once; a
  // second try is an error, even if it names the same type.
  void SetRoot(ast::OperationType op, const ast::NamedTypeRef& ref) {
    NamedType* type = Lookup(ref.name);
    if (!type) {
      Err("Unknown type \"" + std::string(ref.name) + "\".", {ref.loc});
      return;
    }
    // Capitalized because the word begins the message: "query" becomes "Query".
    std::string word(ast::OperationTypeName(op));
    word[0] = static_cast<char>(std::toupper(word[0]));
    if (type->kind != TypeKind::kObject) {
      Err(word + " root type must be an object type, it cannot be \"" + type->name + "\".", {ref.loc});
      return;
    }
    const NamedType** slot = op == ast::OperationType::kQuery      ? &schema_->query_
                             : op == ast::OperationType::kMutation ? &schema_->mutation_
                                                                   : &schema_->subscription_;
    // This also holds for a root found by name: with a type Query and no schema definition,
    // "extend schema { query: Other }" is refused.
    if (*slot) {
      Err("The " + std::string(ast::OperationTypeName(op)) + " root type is already defined.", {ref.loc});
      return;
    }
    *slot = type;
  }

  // With a schema definition, only the roots it or an extension names count, so a type called
  // Mutation may be an ordinary type. Without one, the default names are looked up instead.
  void BuildRoots() {
    if (schema_def_) {
      schema_->description_ = Text(schema_def_->description);
      for (const auto& root : schema_def_->operations) SetRoot(root.operation, root.type);
    } else {
      // A type with a default root name that is not an object is passed over without an error. If
      // that leaves no query root, the check below reports it.
      auto by_name = [&](std::string_view name) -> const NamedType* {
        NamedType* t = Lookup(name);
        return t && t->kind == TypeKind::kObject && !t->builtin ? t : nullptr;
      };
      schema_->query_ = by_name("Query");
      schema_->mutation_ = by_name("Mutation");
      schema_->subscription_ = by_name("Subscription");
    }
    for (const ast::SchemaDefinition* ext : schema_extensions_) {
      // A query root found by its default name stands in for a schema definition, so such a schema
      // can still be extended with other roots.
      if (!schema_def_ && !schema_->query_) {
        Err("Cannot extend the schema because it is not defined.", {ext->loc});
        continue;
      }
      for (const auto& root : ext->operations) SetRoot(root.operation, root.type);
    }
    if (!schema_->query_) {
      Err("The query root type must be provided.", {schema_def_ ? schema_def_->loc : Location{}});
      return;
    }
    const NamedType* roots[] = {schema_->query_, schema_->mutation_, schema_->subscription_};
    const char* names[] = {"query", "mutation", "subscription"};
    // Tests the pairs query and mutation, query and subscription, mutation and subscription.
    // Absent roots are null and must not count as equal.
    for (int i = 0; i < 3; ++i) {
      for (int j = i + 1; j < 3; ++j) {
        if (roots[i] && roots[i] == roots[j]) {
          Err("All root types must be different, \"" + roots[i]->name + "\" is used as " + names[i] +
                  " and " + names[j] + " root type.",
              {roots[i]->loc});
        }
      }
    }
    for (const NamedType* root : roots) {
      if (root) used_.insert(root);
    }
  }

  // ---- interfaces ----
  static bool IsSubType(const TypeRef& sub, const TypeRef& super) {
    // Decides whether a field of type `sub` may implement one of type `super`. For "[Dog!]!"
    // against "[Pet]" the outer non-null is dropped, the lists are opened, "Dog!" loses its mark,
    // and Dog passes if it implements Pet.
    if (sub.IsNonNull()) return IsSubType(*sub.of, super.IsNonNull() ? *super.of : super);
    // `sub` can be null here, so it cannot stand in for a type that promises a value.
    if (super.IsNonNull()) return false;
    if (sub.IsList() && super.IsList()) return IsSubType(*sub.of, *super.of);
    // A list and a single value never match, not even when the item type is right.
    if (sub.IsList() || super.IsList()) return false;
    const NamedType* a = sub.named;
    const NamedType* b = super.named;
    if (a == b) return true;
    if (b->kind == TypeKind::kUnion && a->kind == TypeKind::kObject) return b->IsPossibleType(a);
    if (b->kind == TypeKind::kInterface &&
        (a->kind == TypeKind::kObject || a->kind == TypeKind::kInterface)) {
      // Looks at declared interfaces alone. That suffices because CheckImplementations requires a
      // type to declare the interfaces of its interfaces too.
      return a->Implements(b);
    }
    return false;
  }

  // Checks objects and interfaces against each interface they declare: inherited interfaces,
  // fields, field types and arguments. Field types may be narrower than the interface's, while
  // argument types must be exactly the same.
  void CheckImplementations() {
    for (auto& owned : schema_->types_) {
      NamedType* type = owned.get();
      for (const NamedType* iface : type->interfaces) {
        // One level is enough, as every interface in the chain passes through this same check.
        // When A and B implement each other, each of them gets the circular reference error.
        for (const NamedType* inherited : iface->interfaces) {
          if (inherited == type) {
            Err("Type \"" + type->name + "\" cannot implement \"" + iface->name +
                    "\" because it would create a circular reference.",
                {type->loc});
          } else if (!type->Implements(inherited)) {
            Err("Type \"" + type->name + "\" must implement \"" + inherited->name +
                    "\" because it is implemented by \"" + iface->name + "\".",
                {type->loc});
          }
        }
        for (const FieldDefinition& expected : iface->fields) {
          const FieldDefinition* field = nullptr;
          for (const FieldDefinition& f : type->fields) {
            if (f.name == expected.name) field = &f;
          }
          std::string iface_field = iface->name + "." + expected.name;
          if (!field) {
            Err("Interface field \"" + iface_field + "\" expected but \"" + type->name +
                    "\" does not provide it.",
                {expected.loc, type->loc});
            continue;
          }
          std::string own = type->name + "." + field->name;
          if (field->type && expected.type && !IsSubType(*field->type, *expected.type)) {
            Err("Interface field \"" + iface_field + "\" expects type \"" + expected.type->ToString() +
                    "\" but \"" + own + "\" is type \"" + field->type->ToString() + "\".",
                {expected.loc, field->loc});
          }
          for (const InputValue& arg : expected.arguments) {
            const InputValue* mine = field->FindArgument(arg.name);
            if (!mine) {
              Err("Interface field argument \"" + iface_field + "(" + arg.name + ":)\" expected but \"" +
                      own + "\" does not provide it.",
                  {arg.loc, field->loc});
            } else if (arg.type && mine->type && !SameType(*arg.type, *mine->type)) {
              Err("Interface field argument \"" + iface_field + "(" + arg.name + ":)\" expects type \"" +
                      arg.type->ToString() + "\" but \"" + own + "(" + arg.name + ":)\" is type \"" +
                      mine->type->ToString() + "\".",
                  {arg.loc, mine->loc});
            }
          }
          // A query written against the interface cannot know an extra argument, so it must be
          // optional. An added "lang: String!" fails, while "lang: String" and "lang: String! =
          // "en"" pass.
          for (const InputValue& arg : field->arguments) {
            if (!expected.FindArgument(arg.name) && arg.type && arg.type->IsNonNull() && !arg.has_default) {
              Err("Field \"" + own + "\" includes required argument \"" + arg.name +
                      "\" that is missing from the interface field \"" + iface_field + "\".",
                  {arg.loc, expected.loc});
            }
          }
        }
      }
    }
  }

  // Walks depth first from each input object. With "input A { b: B! } input B { a: A! }" the walk
  // enters A, then B, and meets A still on the path, so the reported chain is "b.a".
  void CheckInputCycles() {
    // A chain of non-null, non-list input object fields back to where it began
    // can never be given a finite value.
    std::map<const NamedType*, int> state;  // 1 = on the path, 2 = done
    std::vector<std::string> path;
    std::function<void(const NamedType*)> visit = [&](const NamedType* type) {
      state[type] = 1;
      for (const InputValue& field : type->input_fields) {
        // A nullable field can be null and a list can be empty, so either one ends the chain. Only
        // a non-null mark directly on a named type is followed.
        if (!field.type || !field.type->IsNonNull() || field.type->of->kind != TypeRef::kNamed) continue;
        const NamedType* next = field.type->of->named;
        if (next->kind != TypeKind::kInputObject) continue;
        path.push_back(field.name);
        if (state[next] == 1) {
          std::string chain;
          for (const auto& p : path) chain += (chain.empty() ? "" : ".") + p;
          Err("Cannot reference input object \"" + next->name +
                  "\" within itself through a series of non-null fields: \"" + chain + "\".",
              {field.loc});
        } else if (state[next] == 0) {
          visit(next);
        }
        path.pop_back();
      }
      // A finished type is not walked again, so types reached from several places cost one visit
      // and their cycles are not reported twice.
      state[type] = 2;
    };
    for (NamedType* type : order_) {
      if (type->kind == TypeKind::kInputObject && state[type] == 0) {
        path.clear();
        visit(type);
      }
    }
  }

  // Lists only objects, so an interface that implements another does not become one of its
  // possible types. Objects declare inherited interfaces themselves, so they reach every interface
  // they belong to without a walk up the chain.
  void ComputePossibleTypes() {
    for (NamedType* type : order_) {
      if (type->kind != TypeKind::kObject) continue;
      for (const NamedType* iface : type->interfaces)
        const_cast<NamedType*>(iface)->possible_types.push_back(type);
    }
  }

  // ---- directives used in the SDL ----
  struct Applied {
    // Unset when the directive is absent or was refused because of an error.
    std::optional<std::string> deprecation;
    std::optional<std::string> specified_by;
    bool one_of = false;
  };

  // Checks the directives written at one place and returns what the built-in ones among them ask
  // for. Custom directives are checked in the same way but leave no trace in the result. A
  // directive with any error is reported and then has no effect.
  Applied CheckDirectives(ast::Directives directives, DirectiveLocation where) {
    Applied out;
    std::set<std::string_view> seen;
    for (const ast::Directive& d : directives) {
      const DirectiveDefinition* def = nullptr;
      auto it = directive_nodes_.find(std::string(d.name));
      if (it != directive_nodes_.end()) def = it->second.first;
      if (!def) {
        Err("Unknown directive \"@" + std::string(d.name) + "\".", {d.loc});
        continue;
      }
      if (!def->AllowedAt(where)) {
        Err("Directive \"@" + def->name + "\" may not be used on " +
                std::string(DirectiveLocationName(where)) + ".",
            {d.loc});
        continue;
      }
      // Only names of directives that may not repeat enter the set; a failed insert means that the
      // name was already there.
      if (!def->repeatable && !seen.insert(d.name).second) {
        Err("The directive \"@" + def->name + "\" can only be used once at this location.", {d.loc});
        continue;
      }
      boost::json::object args;
      bool ok = true;
      for (const ast::Argument& arg : d.arguments) {
        const InputValue* arg_def = def->FindArgument(arg.name);
        if (!arg_def) {
          Err("Unknown argument \"" + std::string(arg.name) + "\" on directive \"@" + def->name + "\".",
              {arg.loc});
          ok = false;
          continue;
        }
        if (args.contains(arg.name)) {
          Err("There can be only one argument named \"" + std::string(arg.name) + "\".", {arg.loc});
          ok = false;
          continue;
        }
        boost::json::value v;
        std::string error;
        if (!arg_def->type || !CoerceLiteral(*arg.value, *arg_def->type, nullptr, &v, &error)) {
          Err("Argument \"@" + def->name + "(" + arg_def->name + ":)\" has an invalid value " +
                  PrintValue(*arg.value) + ": " + error,
              {arg.value->loc});
          ok = false;
          continue;
        }
        args[arg.name] = std::move(v);
      }
      // Skipped once an argument has failed, since a failed one is not in args and would be
      // reported a second time as missing.
      for (const InputValue& arg_def : def->arguments) {
        if (args.contains(arg_def.name) || !ok) continue;
        if (arg_def.type && arg_def.type->IsNonNull() && !arg_def.has_default) {
          Err("Directive \"@" + def->name + "\" argument \"" + arg_def.name + "\" of type \"" +
                  arg_def.type->ToString() + "\" is required, but it was not provided.",
              {d.loc});
          ok = false;
        }
      }
      if (!ok) continue;
      if (def->name == "deprecated") {
        // args holds only what was written, without the defaults of the definition. A bare
        // "@deprecated", or one with a null reason, therefore takes the fallback text.
        const auto* reason = args.if_contains("reason");
        out.deprecation =
            reason && reason->is_string() ? std::string(reason->get_string()) : "No longer supported";
      } else if (def->name == "specifiedBy") {
        // Relies on the directive's definition requiring a string url: at() throws when the key is
        // absent.
        out.specified_by = std::string(args.at("url").get_string());
      } else if (def->name == "oneOf" && def->builtin) {
        out.one_of = true;
      }
    }
    return out;
  }

  // Goes through the schema, types, fields, enum values and input values in turn. What
  // CheckDirectives returns is stored on the built members, where the deprecation check and later
  // readers find it.
  void ApplyDirectives() {
    // Only the errors matter here, so the result is dropped. The definition and each extension of
    // the schema are checked one by one, unlike those of a type.
    if (schema_def_) CheckDirectives(schema_def_->directives, DirectiveLocation::kSchema);
    for (const ast::SchemaDefinition* ext : schema_extensions_)
      CheckDirectives(ext->directives, DirectiveLocation::kSchema);
    for (auto& [name, info] : infos_) {
      NamedType* type = info.type;
      if (type->builtin) continue;
      // Indexed by the value of TypeKind, so the entries must stay in the order of its
      // enumerators.
      static constexpr DirectiveLocation kWhere[] = {
          DirectiveLocation::kScalar, DirectiveLocation::kObject, DirectiveLocation::kInterface,
          DirectiveLocation::kUnion,  DirectiveLocation::kEnum,   DirectiveLocation::kInputObject};
      // Directives of a type and its extensions count as one location.
      std::vector<ast::Directive> all;
      // Gathered into one list so that a directive which may not repeat is refused when the
      // definition and an extension both carry it.
      for (const ast::TypeDefinition* node : info.nodes)
        all.insert(all.end(), node->directives.begin(), node->directives.end());
      Applied applied = CheckDirectives(all, kWhere[static_cast<size_t>(type->kind)]);
      if (applied.specified_by) type->specified_by_url = applied.specified_by;
      type->one_of = applied.one_of;
      // Whether an input object is OneOf is settled where it is defined.
      for (size_t i = 1; i < info.nodes.size(); ++i) {
        for (const ast::Directive& d : info.nodes[i]->directives) {
          if (d.name == "oneOf") {
            Err("Directive \"@oneOf\" must not be used on an extension of input object \"" + type->name +
                    "\".",
                {d.loc});
          }
        }
      }
    }
    // The fields of a OneOf input object are nullable and have no default.
    std::set<const std::vector<InputValue>*> one_of_fields;
    // The address of the input_fields vector identifies its owner: entries in input_nodes_ carry
    // the same address, so field and directive arguments never match.
    for (auto& [name, info] : infos_) {
      if (info.type->one_of) one_of_fields.insert(&info.type->input_fields);
    }
    for (auto& entry : input_nodes_) {
      if (!one_of_fields.count(entry.values)) continue;
      const InputValue& value = (*entry.values)[entry.index];
      // A OneOf value sets exactly one field. A required field would shut out all the others, and
      // a default would bring in a second.
      if (value.type && value.type->IsNonNull()) {
        Err("OneOf input field " + entry.label + " must be nullable.", {entry.node->type->loc});
      }
      if (entry.node->default_value) {
        Err("OneOf input field " + entry.label + " cannot have a default value.",
            {entry.node->default_value->loc});
      }
    }
    for (auto& [type, index, node] : field_nodes_) {
      if (type->builtin) continue;
      type->fields[index].deprecation_reason =
          CheckDirectives(node->directives, DirectiveLocation::kFieldDefinition).deprecation;
    }
    for (auto& [type, index, node] : enum_nodes_) {
      if (type->builtin) continue;
      type->enum_values[index].deprecation_reason =
          CheckDirectives(node->directives, DirectiveLocation::kEnumValue).deprecation;
    }
    for (auto& entry : input_nodes_) {
      InputValue& value = (*entry.values)[entry.index];
      // Names cannot contain "(", so it appears only in the labels of arguments. Changing the
      // label format would break this test.
      bool is_argument = entry.label.find('(') != std::string::npos;
      Applied applied =
          CheckDirectives(entry.node->directives, is_argument ? DirectiveLocation::kArgumentDefinition
                                                              : DirectiveLocation::kInputFieldDefinition);
      value.deprecation_reason = applied.deprecation;
      // Clients have to send a required value and so could not stop using it. A default makes it
      // optional, and then it may be deprecated.
      if (value.deprecation_reason && value.type && value.type->IsNonNull() && !entry.node->default_value) {
        Err(std::string(is_argument ? "Required argument \"" : "Required input field \"") + entry.label +
                "\" cannot be deprecated.",
            {entry.node->loc});
      }
    }
  }

  // A field the interface does not deprecate stays undeprecated where it is
  // implemented (directives are known only now).
  void CheckImplementationDeprecation() {
    for (auto& owned : schema_->types_) {
      const NamedType* type = owned.get();
      for (const NamedType* iface : type->interfaces) {
        for (const FieldDefinition& expected : iface->fields) {
          // Null when the type lacks the field. CheckImplementations has reported that already,
          // but the build has not stopped since.
          const FieldDefinition* field = type->FindField(expected.name);
          if (field && field->deprecation_reason && !expected.deprecation_reason) {
            Err("Interface field \"" + iface->name + "." + expected.name + "\" is not deprecated, so \"" +
                    type->name + "." + field->name + "\" must not be deprecated.",
                {field->loc});
          }
        }
      }
    }
  }

  // Default values that would expand without end: a field's default that,
  // through the defaults of the input objects it holds, needs that field's
  // default again ("input A { b: B = {} } input B { a: A = {} }").
  void CheckDefaultCycles() {
    // Keyed by the address of the input value, which is fixed now that no member vector grows. The
    // syntax literals are used because the default values themselves are not yet computed.
    std::map<const InputValue*, const ast::Value*> defaults;
    std::map<const InputValue*, std::string> labels;
    for (auto& entry : input_nodes_) {
      const InputValue* value = &(*entry.values)[entry.index];
      labels[value] = entry.label;
      if (entry.node->default_value) defaults[value] = entry.node->default_value;
    }
    std::set<const InputValue*> reported;
    std::vector<const InputValue*> path;
    // object_cycle follows the fields of an input object and field_cycle follows one field, each
    // calling the other. A null value stands for "{}": nothing is given, so all defaults apply.
    std::function<bool(const NamedType&, const ast::Value*)> object_cycle;
    auto field_cycle = [&](const InputValue& field, const ast::Value* given) -> bool {
      if (!field.type) return false;
      const NamedType& named = field.type->Named();
      if (named.kind != TypeKind::kInputObject) return false;
      // A value that is given replaces the default, so the walk follows it and leaves the default
      // alone. With "b: B = { a: null }" the default of a is never needed, and the walk ends at
      // null.
      if (given) {
        for (const ast::ObjectField& f : given->fields) {
          if (f.name == field.name) return object_cycle(named, f.value);
        }
      }
      auto it = defaults.find(&field);
      if (it == defaults.end()) return false;
      // Meeting a default that is still being expanded closes the loop. For the A and B above, the
      // path is A.b, B.a when A.b comes up again, and the chain names these two.
      if (std::find(path.begin(), path.end(), &field) != path.end()) {
        if (reported.insert(&field).second) {
          std::string chain;
          // Starts at the first meeting, so fields that merely lead into the loop are not named.
          auto from = std::find(path.begin(), path.end(), &field);
          for (auto p = from; p != path.end(); ++p)
            chain += (chain.empty() ? "\"" : ", \"") + labels[*p] + "\"";
          Err("Cannot reference input object field \"" + labels[&field] +
                  "\" within itself through a series of default values: " + chain + ".",
              {field.loc});
        }
        return true;
      }
      // Only defaults go on the path. Values given in a literal are finite, so following them
      // always ends.
      path.push_back(&field);
      bool cycle = object_cycle(named, it->second);
      path.pop_back();
      return cycle;
    };
    object_cycle = [&](const NamedType& type, const ast::Value* value) -> bool {
      if (value && value->kind == ast::ValueKind::kList) {
        for (const ast::Value* item : value->items) {
          if (object_cycle(type, item)) return true;
        }
        return false;
      }
      // Null and plain values have no fields that could take a default.
      if (value && value->kind != ast::ValueKind::kObject) return false;
      // Stops at the first cycle found, so each starting type adds at most one error.
      for (const InputValue& field : type.input_fields) {
        if (field_cycle(field, value)) return true;
      }
      return false;
    };
    for (NamedType* type : order_) {
      if (type->kind == TypeKind::kInputObject) object_cycle(*type, nullptr);
    }
  }

  // Replaces each default's literal by a value coerced to the declared type, and keeps that
  // value's printed form beside it. Both variables and type errors are settled here, before any
  // request uses a default.
  void CoerceDefaults() {
    // First a rough value for every default, so that nested input objects can
    // use their fields' defaults; then the coerced values (twice, so that
    // defaults inside defaults are coerced too).
    for (auto& entry : input_nodes_) {
      InputValue& value = (*entry.values)[entry.index];
      if (!entry.node->default_value) continue;
      value.has_default = true;
      value.default_value = LiteralToJson(*entry.node->default_value, nullptr);
    }
    for (int pass = 0; pass < 2; ++pass) {
      // Entries come in build order, not in order of nesting. An outer default handled before the
      // inner one sees the rough inner value in the first pass and the coerced one in the second.
      for (auto& entry : input_nodes_) {
        InputValue& value = (*entry.values)[entry.index];
        if (!entry.node->default_value || !value.type) continue;
        boost::json::value coerced;
        std::string error;
        if (!CoerceLiteral(*entry.node->default_value, *value.type, nullptr, &coerced, &error)) {
          // A literal that fails once fails again in the second pass, so it is reported only in
          // the first.
          if (pass == 0) {
            Err("\"" + entry.label + "\" has an invalid default value " +
                    PrintValue(*entry.node->default_value) + ": " + error,
                {entry.node->default_value->loc});
          }
          continue;
        }
        value.default_value = std::move(coerced);
        // The type is needed for printing because JSON alone does not tell an enum value from a
        // string.
        value.default_literal = PrintInputValue(value.default_value, *value.type);
      }
    }
  }

  // Attaches the caller's hooks to custom scalars. A name that is unknown, built in or not a
  // scalar is an error, and it has no location because it comes from the options and not from the
  // SDL. Defaults have been coerced by then.
  void ApplyScalarHooks() {
    for (const auto& [name, hooks] : options_.scalars) {
      NamedType* type = Lookup(name);
      if (!type || type->kind != TypeKind::kScalar || type->builtin) {
        Err("Scalar hooks are given for \"" + name + "\", which is not a custom scalar of the schema.", {});
        continue;
      }
      type->hooks = hooks;
    }
  }

  // Runs only when no error is left, and fills what the public lookups read: meta-fields, the type
  // and directive lists, and their indexes.
  void Finish() {
    Schema& s = *schema_;
    // Meta-fields.
    const TypeRef* string_ref = Named(Lookup("String"));
    // The schema owns the new field. The pointer comes back writable because "__type" still needs
    // its argument added.
    auto meta = [&](std::string name, const TypeRef* type, std::string description) {
      auto field = std::make_unique<FieldDefinition>();
      field->name = std::move(name);
      field->type = type;
      field->description = std::move(description);
      FieldDefinition* raw = field.get();
      s.meta_fields_.push_back(std::move(field));
      return raw;
    };
    s.typename_field_ =
        meta("__typename", Wrap(TypeRef::kNonNull, string_ref), "The name of the object type.");
    s.schema_field_ =
        meta("__schema", Wrap(TypeRef::kNonNull, Named(Lookup("__Schema"))), "The schema itself.");
    FieldDefinition* type_field =
        meta("__type", Named(Lookup("__Type")), "The type of the given name, or null.");
    InputValue name_arg;
    name_arg.name = "name";
    name_arg.type = Wrap(TypeRef::kNonNull, string_ref);
    type_field->arguments.push_back(std::move(name_arg));
    s.type_field_ = type_field;
    // Listed even if the SDL names neither; "__typename" is itself a String.
    used_.insert(Lookup("String"));
    used_.insert(Lookup("Boolean"));

    // The type list: SDL types in definition order, built-in scalars in use,
    // then the introspection types.
    for (NamedType* t : order_) s.type_list_.push_back(t);
    for (NamedType* t : builtin_scalars_) {
      if (used_.count(t)) s.type_list_.push_back(t);
    }
    for (NamedType* t : introspection_types_) s.type_list_.push_back(t);
    // Numbers run on across all types: a first type with two fields takes 0 and 1, the next starts
    // at 2, and the meta-fields come last. A table of field_count_ entries thus has a slot for
    // every field.
    uint32_t field_index = 0;
    for (size_t i = 0; i < s.type_list_.size(); ++i) {
      // The list gives readers const types, but NewType made them writable, and this is the last
      // step that changes them.
      NamedType* t = const_cast<NamedType*>(s.type_list_[i]);
      t->index = static_cast<uint32_t>(i);
      // Makes the reference for types that no field mentions, so RefTo works for the whole list.
      Named(t);
      s.type_index_.emplace(t->name, t);
      for (FieldDefinition& field : t->fields) {
        field.parent = t;
        field.index = field_index++;
      }
    }
    // These fields get a number but no parent, as "__typename" belongs to no single type.
    for (auto& field : s.meta_fields_) field->index = field_index++;
    s.field_count_ = field_index;
    for (DirectiveDefinition* d : user_directives_) s.directive_list_.push_back(d);
    for (DirectiveDefinition* d : builtin_directives_) s.directive_list_.push_back(d);
    for (const DirectiveDefinition* d : s.directive_list_) s.directive_index_.emplace(d->name, d);
    // Comes last so that it is given a schema whose lists, indexes and numbers are complete.
    s.introspection_ = BuildIntrospection(s);
  }

  const SchemaOptions& options_;
  std::unique_ptr<Schema> schema_;
  std::vector<Error> errors_;
  // Sorted by name, so passes that walk it visit types, and report errors, in name order.
  std::map<std::string, TypeInfo, std::less<>> infos_;
  std::vector<NamedType*> order_;
  std::vector<NamedType*> builtin_scalars_;
  std::vector<NamedType*> introspection_types_;
  std::vector<const ast::TypeDefinition*> extensions_;
  const ast::SchemaDefinition* schema_def_ = nullptr;
  std::vector<const ast::SchemaDefinition*> schema_extensions_;
  std::map<std::string, std::pair<DirectiveDefinition*, const ast::DirectiveDefinition*>, std::less<>>
      directive_nodes_;
  std::vector<DirectiveDefinition*> user_directives_;
  std::vector<DirectiveDefinition*> builtin_directives_;
  std::set<const NamedType*> used_;
  // True while members of a built-in type or directive are being built, which lets
  // BuildInputValues accept reserved names.
  bool current_builtin_ = false;

  // Ties a built field to its syntax node, so later passes can read the arguments and directives
  // that the built field does not keep.
  struct FieldNode {
    NamedType* type;
    size_t index;
    const ast::FieldDefinition* node;
  };
  struct EnumNode {
    NamedType* type;
    size_t index;
    const ast::EnumValueDefinition* node;
  };
  struct InputNode {
    // Points at a vector inside a type, field or directive, so that owner must stay in place until
    // the build ends.
    std::vector<InputValue>* values;
    size_t index;
    const ast::InputValueDefinition* node;
    std::string label;
  };
  std::vector<FieldNode> field_nodes_;
  std::vector<EnumNode> enum_nodes_;
  std::vector<InputNode> input_nodes_;
};

// The builder lives for this one call, so the options need not outlast it.
std::expected<SchemaPtr, std::vector<Error>> BuildSchema(std::string_view sdl, const SchemaOptions& options) {
  return SchemaBuilder(options).Build(sdl);
}

}  // namespace graphql
