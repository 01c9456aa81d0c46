// The order of the build's steps, its errors, type references and the finished schema.
#include "graphql/schema_builder/builder.h"

#include "graphql/introspection.h"
#include "graphql/parser.h"

#include <memory>
#include <string>
#include <utility>

namespace graphql {

// Runs the steps in stages and returns the collected errors at each check, so later stages work on
// what earlier ones completed. It gives away both errors_ and schema_, so a builder serves one
// call.
std::expected<SchemaPtr, std::vector<Error>> SchemaBuilder::Build(std::string_view sdl) {
  // Schemas are the server's own text: no token limit.
  auto builtin = ParseDocument(std::string(BuiltinSdl()), {.max_tokens = 0});
  if (!builtin) return std::unexpected(std::vector<Error>{builtin.error()});
  auto user = ParseDocument(std::string(sdl), {.max_tokens = 0});
  if (!user) {
    Error e = std::move(user.error());
    // Drops the parser's extension code, so a syntax error in the SDL carries just its message and
    // locations.
    e.extensions.clear();
    return std::unexpected(std::vector<Error>{std::move(e)});
  }
  // The builder keeps raw pointers to syntax nodes, so the schema takes hold of both documents
  // before any step collects from them.
  schema_->documents_ = {*builtin, *user};
  AddBuiltinScalars();
  Collect(**builtin, true);
  Collect(**user, false);
  if (!errors_.empty()) return std::unexpected(std::move(errors_));
  ApplyExtensions();
  BuildMembers();
  IndexMembers();
  BuildDirectives();
  BuildRoots();
  if (!errors_.empty()) return std::unexpected(std::move(errors_));
  CheckImplementations();
  CheckInputCycles();
  ComputePossibleTypes();
  ApplyDirectives();
  CheckImplementationDeprecation();
  CheckDefaultCycles();
  if (!errors_.empty()) return std::unexpected(std::move(errors_));
  CoerceDefaults();
  ApplyScalarHooks();
  if (!errors_.empty()) return std::unexpected(std::move(errors_));
  Finish();
  return SchemaPtr(schema_.release());
}

void SchemaBuilder::Err(std::string message, std::initializer_list<Location> locs) {
  Error e;
  e.message = std::move(message);
  for (Location l : locs) {
    if (l.line) e.locations.push_back(l);
  }
  errors_.push_back(std::move(e));
}

// Keeps a missing description apart from an empty one: the first gives nullopt, the second an
// empty string.
std::optional<std::string> SchemaBuilder::Text(const ast::Description& d) {
  if (!d.present) return std::nullopt;
  return std::string(d.text);
}

// The schema owns the type through a unique_ptr, so the returned pointer stays valid while types_
// grows. Entering the type in infos_ or a type list is left to the caller.
NamedType* SchemaBuilder::NewType(TypeKind kind, std::string_view name, bool builtin, Location loc) {
  auto type = std::make_unique<NamedType>();
  type->kind = kind;
  type->name = std::string(name);
  type->builtin = builtin;
  type->loc = loc;
  NamedType* raw = type.get();
  schema_->types_.push_back(std::move(type));
  return raw;
}

// ---- type references ----
const TypeRef* SchemaBuilder::Named(const NamedType* named) {
  // One shared reference per named type, made on first request.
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

// Makes a new reference on each call, so two uses of "[Int]" have different addresses and must be
// compared with SameType.
const TypeRef* SchemaBuilder::Wrap(TypeRef::Kind kind, const TypeRef* of) {
  auto ref = std::make_unique<TypeRef>();
  ref->kind = kind;
  ref->of = of;
  const TypeRef* raw = ref.get();
  schema_->refs_.push_back(std::move(ref));
  return raw;
}

// Searches the builder's own map, because the schema's type_index_ stays empty until Finish.
NamedType* SchemaBuilder::Lookup(std::string_view name) {
  auto it = infos_.find(std::string(name));
  return it == infos_.end() ? nullptr : it->second.type;
}

// nullptr (with an error) when a named type is unknown.
const TypeRef* SchemaBuilder::Resolve(const ast::Type& type) {
  switch (type.kind) {
    case ast::Type::kNamed: {
      NamedType* named = Lookup(type.name);
      if (!named) {
        Err("Unknown type \"" + std::string(type.name) + "\".", {type.loc});
        return nullptr;
      }
      // Finish lists a built-in scalar only if it was marked here or is added there by hand.
      used_.insert(named);
      return Named(named);
    }
    case ast::Type::kList: {
      const TypeRef* of = Resolve(*type.of);
      // A null from the inner type has already been reported at its name, so it is passed up
      // without a second error.
      return of ? Wrap(TypeRef::kList, of) : nullptr;
    }
    case ast::Type::kNonNull: {
      const TypeRef* of = Resolve(*type.of);
      return of ? Wrap(TypeRef::kNonNull, of) : nullptr;
    }
  }
  return nullptr;
}

void SchemaBuilder::Finish() {
  Schema& s = *schema_;
  // Meta-fields.
  const TypeRef* string_ref = Named(Lookup("String"));
  // Meta-fields are owned by meta_fields_ and belong to no type's field list, so their parent
  // stays null and Schema::LookupField has to handle them by name.
  auto meta = [&](std::string name, const TypeRef* type, std::string description) {
    auto field = std::make_unique<FieldDefinition>();
    field->name = std::move(name);
    field->type = type;
    field->description = std::move(description);
    FieldDefinition* raw = field.get();
    s.meta_fields_.push_back(std::move(field));
    return raw;
  };
  s.typename_field_ = meta("__typename", Wrap(TypeRef::kNonNull, string_ref), "The name of the object type.");
  s.schema_field_ =
      meta("__schema", Wrap(TypeRef::kNonNull, Named(Lookup("__Schema"))), "The schema itself.");
  FieldDefinition* type_field =
      meta("__type", Named(Lookup("__Type")), "The type of the given name, or null.");
  InputValue name_arg;
  name_arg.name = "name";
  name_arg.type = Wrap(TypeRef::kNonNull, string_ref);
  type_field->arguments.push_back(std::move(name_arg));
  s.type_field_ = type_field;
  // Keeps these two scalars in the type list even when the SDL never refers to them.
  used_.insert(Lookup("String"));
  used_.insert(Lookup("Boolean"));

  // The type list: SDL types in definition order, built-in scalars in use,
  // then the introspection types.
  for (NamedType* t : order_) s.type_list_.push_back(t);
  for (NamedType* t : builtin_scalars_) {
    // A scalar skipped here also gets no type_index_ entry below, so Schema::FindType does not
    // find it.
    if (used_.count(t)) s.type_list_.push_back(t);
  }
  for (NamedType* t : introspection_types_) s.type_list_.push_back(t);
  // Numbers fields across all types without gaps. With two types of 2 and 3 fields, they get 0 to
  // 1 and 2 to 4, the three meta-fields get 5 to 7, and field_count_ becomes 8.
  uint32_t field_index = 0;
  for (size_t i = 0; i < s.type_list_.size(); ++i) {
    NamedType* t = const_cast<NamedType*>(s.type_list_[i]);
    t->index = static_cast<uint32_t>(i);
    // Called for its side effect: it ensures that Schema::RefTo has a reference for each listed
    // type, even one that no field uses.
    Named(t);
    // The key is a view into the type's own name, so the name must not change from here on.
    s.type_index_.emplace(t->name, t);
    for (FieldDefinition& field : t->fields) {
      field.parent = t;
      field.index = field_index++;
    }
  }
  for (auto& field : s.meta_fields_) field->index = field_index++;
  s.field_count_ = field_index;
  for (DirectiveDefinition* d : user_directives_) s.directive_list_.push_back(d);
  for (DirectiveDefinition* d : builtin_directives_) s.directive_list_.push_back(d);
  // emplace keeps the first entry for a name, so a directive of the SDL would take precedence over
  // a built-in one of the same name.
  for (const DirectiveDefinition* d : s.directive_list_) s.directive_index_.emplace(d->name, d);
  // Comes last, so that it is handed a schema whose type list, indexes and meta-fields are already
  // set.
  s.introspection_ = BuildIntrospection(s);
}

std::expected<SchemaPtr, std::vector<Error>> BuildSchema(std::string_view sdl, const SchemaOptions& options) {
  // The builder holds `options` by reference, which is sound because the builder itself ends with
  // this call.
  return SchemaBuilder(options).Build(sdl);
}

}  // namespace graphql
