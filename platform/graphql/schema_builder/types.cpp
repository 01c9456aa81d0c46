// Type and directive definitions: reserved and repeated names, extensions,
// the root types and the hooks of custom scalars.
#include "graphql/schema_builder/builder.h"

#include "graphql/directive_location.h"

#include <cctype>
#include <memory>
#include <string>

namespace graphql {

// Registers the named types and directives of a schema and settles its root types. The built-in
// scalars go into infos_ first; Collect then adds the definitions of a document and sets
// extensions aside, and ApplyExtensions attaches those once all types are known, so an extension
// may stand before its type. BuildRoots and ApplyScalarHooks look the finished types up by name.
// The builder keeps pointers to the document's nodes, so a Document must outlive the build.
void SchemaBuilder::AddBuiltinScalars() {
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
    // The empty node list marks a type without a definition in any document, and BuildMembers
    // skips it for that reason.
    infos_.emplace(t->name, TypeInfo{t, {}});
    builtin_scalars_.push_back(t);
  }
}

// Maps the parser's kind to the schema's kind. A value outside the cases falls through to kScalar,
// so a new kind needs its own case here.
TypeKind SchemaBuilder::KindOf(ast::TypeDefinitionKind kind) {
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

// Supplies the word for the error in ApplyExtensions, as in "Cannot extend non-input object type".
std::string_view SchemaBuilder::KindWord(TypeKind kind) {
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

// Sorts the definitions of one document into the builder's tables; on a clash the first definition
// stays and the later one is dropped. The built-in document therefore has to be collected before a
// user's, or a clash would reject the built-in definition instead.
void SchemaBuilder::Collect(const Document& doc, bool builtin) {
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
        // Extensions are set aside without any check of their name. ApplyExtensions rejects those
        // of unknown and built-in types.
        if (t.extension) {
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
        // The definition becomes nodes[0]. ApplyDirectives relies on this when it treats the nodes
        // from index 1 on as extensions.
        infos_.emplace(type->name, TypeInfo{type, {&t}});
        // Built-in types stay out of order_, so the passes that walk it, such as
        // ComputePossibleTypes and the input cycle checks, see user types alone.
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
          // The count above proves that the entry exists, so operator[] inserts nothing here.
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
          // AllowedAt sees the locations added so far, so the second of two equal names is the one
          // reported.
          if (directive->AllowedAt(*location)) {
            Err("Directive \"@" + directive->name + "\" names the location " + std::string(where.name) +
                    " twice.",
                {where.loc});
          }
          directive->locations.push_back(*location);
        }
        // The raw pointers must be taken before the unique_ptr is moved. They stay valid
        // afterwards, because the move hands over ownership and leaves the object at its address.
        directive_nodes_[directive->name] = {directive.get(), &d};
        (builtin ? builtin_directives_ : user_directives_).push_back(directive.get());
        schema_->directive_defs_.push_back(std::move(directive));
        break;
      }
    }
  }
}

// Adds each accepted extension to the nodes of its type. It must run after the last Collect, when
// every type is known, and before BuildMembers, which reads the nodes to build the members.
void SchemaBuilder::ApplyExtensions() {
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
    // An extension must be of the same kind as its type: "extend input A" on an object type A is
    // reported with both locations.
    if (type->kind != KindOf(ext->kind)) {
      Err("Cannot extend non-" + std::string(KindWord(KindOf(ext->kind))) + " type \"" + type->name + "\".",
          {type->loc, ext->loc});
      continue;
    }
    // Appending keeps the order of the extensions, which also fixes the order in which their
    // members are added.
    it->second.nodes.push_back(ext);
  }
}

// Fills one root slot from a schema definition or a schema extension. An unknown type, a type that
// is not an object or a slot already taken is reported and leaves the slot as it was.
void SchemaBuilder::SetRoot(ast::OperationType op, const ast::NamedTypeRef& ref) {
  NamedType* type = Lookup(ref.name);
  if (!type) {
    Err("Unknown type \"" + std::string(ref.name) + "\".", {ref.loc});
    return;
  }
  std::string word(ast::OperationTypeName(op));
  // The error text begins with this word, so "query" becomes "Query".
  word[0] = static_cast<char>(std::toupper(word[0]));
  if (type->kind != TypeKind::kObject) {
    Err(word + " root type must be an object type, it cannot be \"" + type->name + "\".", {ref.loc});
    return;
  }
  const NamedType** slot = op == ast::OperationType::kQuery      ? &schema_->query_
                           : op == ast::OperationType::kMutation ? &schema_->mutation_
                                                                 : &schema_->subscription_;
  if (*slot) {
    Err("The " + std::string(ast::OperationTypeName(op)) + " root type is already defined.", {ref.loc});
    return;
  }
  *slot = type;
}

// Takes the roots from the schema definition or, without one, from the default type names, then
// lets the schema extensions add to them. Types must be collected first, as the roots are found by
// name.
void SchemaBuilder::BuildRoots() {
  if (schema_def_) {
    schema_->description_ = Text(schema_def_->description);
    for (const auto& root : schema_def_->operations) SetRoot(root.operation, root.type);
  } else {
    auto by_name = [&](std::string_view name) -> const NamedType* {
      NamedType* t = Lookup(name);
      // A type of another kind that happens to be called "Mutation" is treated as no root at all
      // and draws no error here.
      return t && t->kind == TypeKind::kObject && !t->builtin ? t : nullptr;
    };
    schema_->query_ = by_name("Query");
    schema_->mutation_ = by_name("Mutation");
    schema_->subscription_ = by_name("Subscription");
  }
  for (const ast::SchemaDefinition* ext : schema_extensions_) {
    // Without a schema definition, an extension is accepted as long as a type named Query supplied
    // the query root. "extend schema { mutation: M }" then works unless a Mutation type has
    // already filled that slot.
    if (!schema_def_ && !schema_->query_) {
      Err("Cannot extend the schema because it is not defined.", {ext->loc});
      continue;
    }
    for (const auto& root : ext->operations) SetRoot(root.operation, root.type);
  }
  if (!schema_->query_) {
    // Without a schema definition there is no place to point at, so an empty Location is given.
    // The return also skips the checks and marks below.
    Err("The query root type must be provided.", {schema_def_ ? schema_def_->loc : Location{}});
    return;
  }
  const NamedType* roots[] = {schema_->query_, schema_->mutation_, schema_->subscription_};
  const char* names[] = {"query", "mutation", "subscription"};
  // Compares the pairs 0-1, 0-2 and 1-2; absent roots are passed over. One type used for all three
  // roots gives three errors.
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      if (roots[i] && roots[i] == roots[j]) {
        Err("All root types must be different, \"" + roots[i]->name + "\" is used as " + names[i] + " and " +
                names[j] + " root type.",
            {roots[i]->loc});
      }
    }
  }
  for (const NamedType* root : roots) {
    if (root) used_.insert(root);
  }
}

// Attaches the hooks given in the options to the scalars they name. A name that is unknown, built
// in or not a scalar is an error, so a misspelt name is reported and not silently ignored. These
// errors come from the options, not the document, and so carry no location.
void SchemaBuilder::ApplyScalarHooks() {
  for (const auto& [name, hooks] : options_.scalars) {
    NamedType* type = Lookup(name);
    if (!type || type->kind != TypeKind::kScalar || type->builtin) {
      Err("Scalar hooks are given for \"" + name + "\", which is not a custom scalar of the schema.", {});
      continue;
    }
    type->hooks = hooks;
  }
}

}  // namespace graphql
