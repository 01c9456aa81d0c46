// The directives used in the SDL: known, allowed where they stand, not repeated,
// their arguments; and what @deprecated, @specifiedBy and @oneOf set.
#include "graphql/schema_builder/builder.h"

#include "graphql/values.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace graphql {

// Checks the directives applied in a schema document against their definitions and carries what
// some of them set into the types. ApplyDirectives walks the schema nodes, the types with their
// extensions and then field_nodes_, enum_nodes_ and input_nodes_, handing each directive list and
// its location to CheckDirectives. That method reports failures through Err, skips the failing
// directive and returns the outcome as an Applied value. BuildDirectives and BuildMembers must
// have run before, because arguments are looked up in the directive definitions and members are
// reached by stored index.
SchemaBuilder::Applied SchemaBuilder::CheckDirectives(ast::Directives directives, DirectiveLocation where) {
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
      Err("Directive \"@" + def->name + "\" may not be used on " + std::string(DirectiveLocationName(where)) +
              ".",
          {d.loc});
      continue;
    }
    // The insert runs just for non-repeatable directives, because the && stops first for the
    // others. A second @deprecated on one field finds its name already in seen, so the repeat is
    // reported and dropped.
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
    for (const InputValue& arg_def : def->arguments) {
      // args holds what the document wrote, without defaults. Once ok is false the rest is
      // skipped, so a bad argument draws no further errors about missing ones, and of two missing
      // required arguments just the first is reported.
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
      // A reason that is absent or was coerced to null gives the standard text, so the deprecation
      // is set either way.
      const auto* reason = args.if_contains("reason");
      out.deprecation =
          reason && reason->is_string() ? std::string(reason->get_string()) : "No longer supported";
    } else if (def->name == "specifiedBy") {
      out.specified_by = std::string(args.at("url").get_string());
    } else if (def->name == "oneOf" && def->builtin) {
      out.one_of = true;
    }
  }
  return out;
}

// Types come before members for a reason: one_of has to be settled for all types before the loop
// over input_nodes_ can tell which fields belong to a OneOf object. For the schema nodes just the
// errors matter, so the result is dropped.
void SchemaBuilder::ApplyDirectives() {
  if (schema_def_) CheckDirectives(schema_def_->directives, DirectiveLocation::kSchema);
  for (const ast::SchemaDefinition* ext : schema_extensions_)
    CheckDirectives(ext->directives, DirectiveLocation::kSchema);
  for (auto& [name, info] : infos_) {
    NamedType* type = info.type;
    if (type->builtin) continue;
    // Indexed by the numeric value of type->kind, so the entries must stay in the order of the
    // TypeKind enumerators.
    static constexpr DirectiveLocation kWhere[] = {
        DirectiveLocation::kScalar, DirectiveLocation::kObject, DirectiveLocation::kInterface,
        DirectiveLocation::kUnion,  DirectiveLocation::kEnum,   DirectiveLocation::kInputObject};
    // Directives of a type and its extensions count as one location.
    std::vector<ast::Directive> all;
    for (const ast::TypeDefinition* node : info.nodes)
      all.insert(all.end(), node->directives.begin(), node->directives.end());
    Applied applied = CheckDirectives(all, kWhere[static_cast<size_t>(type->kind)]);
    if (applied.specified_by) type->specified_by_url = applied.specified_by;
    type->one_of = applied.one_of;
    // Whether an input object is OneOf is settled where it is defined.
    for (size_t i = 1; i < info.nodes.size(); ++i) {
      for (const ast::Directive& d : info.nodes[i]->directives) {
        if (d.name == "oneOf") {
          Err("Directive \"@oneOf\" must not be used on an extension of input object \"" + type->name + "\".",
              {d.loc});
        }
      }
    }
  }
  // The fields of a OneOf input object are nullable and have no default.
  std::set<const std::vector<InputValue>*> one_of_fields;
  for (auto& [name, info] : infos_) {
    if (info.type->one_of) one_of_fields.insert(&info.type->input_fields);
  }
  // input_nodes_ mixes input fields with arguments. Comparing the address of the owning vector
  // picks out the fields of OneOf objects, since an argument list is a different vector.
  for (auto& entry : input_nodes_) {
    if (!one_of_fields.count(entry.values)) continue;
    const InputValue& value = (*entry.values)[entry.index];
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
    // BuildInputValues writes an argument's label as "Query.user(id:)" and an input field's as
    // "Filter.name". A GraphQL name cannot contain a parenthesis, so finding one proves an
    // argument.
    bool is_argument = entry.label.find('(') != std::string::npos;
    Applied applied =
        CheckDirectives(entry.node->directives, is_argument ? DirectiveLocation::kArgumentDefinition
                                                            : DirectiveLocation::kInputFieldDefinition);
    value.deprecation_reason = applied.deprecation;
    // A caller must supply a non-null value without a default, so it cannot be deprecated: "id:
    // ID! @deprecated" is an error, while "id: ID" and "id: ID! = 1" pass this test.
    if (value.deprecation_reason && value.type && value.type->IsNonNull() && !entry.node->default_value) {
      Err(std::string(is_argument ? "Required argument \"" : "Required input field \"") + entry.label +
              "\" cannot be deprecated.",
          {entry.node->loc});
    }
  }
}

}  // namespace graphql
