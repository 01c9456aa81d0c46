// The members of each type: fields, arguments, input fields and enum values;
// reserved and repeated names, input and output types, types left empty.
#include "graphql/schema_builder/builder.h"

#include <algorithm>
#include <string>

namespace graphql {

// Turns the member nodes of types and directives into the schema's own member lists. BuildMembers
// goes through the definition and extensions of a type and leaves field arguments for a last pass;
// BuildInputValues serves input fields, field arguments and directive arguments alike. Accepted
// members are also recorded by index, with their nodes, in field_nodes_, enum_nodes_ and
// input_nodes_, which ApplyDirectives and the default value checks read later. The callers set
// current_builtin_ to permit names that begin with "__". IndexMembers must run after the lists are
// filled, since it stores positions.
void SchemaBuilder::BuildInputValues(std::span<const ast::InputValueDefinition> nodes,
                                     std::vector<InputValue>& out, const std::string& owner, bool arguments) {
  for (const ast::InputValueDefinition& node : nodes) {
    std::string label =
        arguments ? owner + "(" + std::string(node.name) + ":)" : owner + "." + std::string(node.name);
    bool builtin = owner.starts_with("__") || owner.starts_with("@__") || current_builtin_;
    if (!builtin && Reserved(node.name)) {
      Err("Name \"" + std::string(node.name) +
              "\" must not begin with \"__\", which is reserved by introspection.",
          {node.loc});
      continue;
    }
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
    value.has_default = node.default_value != nullptr;
    value.type = Resolve(*node.type);
    // A wrong or unresolved type does not drop the value. It is kept so that a repeat of its name
    // is still caught, and later code has to test type for null.
    if (value.type && !value.type->Named().IsInput()) {
      Err("The type of \"" + label + "\" must be an input type but got \"" + value.type->ToString() + "\".",
          {node.type->loc});
    }
    out.push_back(std::move(value));
    // The entry holds the vector's address and an index, not the element's address, because out
    // can still grow and move its elements. The vector itself must stay where it is for as long as
    // input_nodes_ is used.
    input_nodes_.push_back({&out, out.size() - 1, &node, label});
  }
}

void SchemaBuilder::BuildMembers() {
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
        // type->fields already holds what earlier nodes added, so an extension that repeats a
        // field of the definition is caught here as well.
        if (std::any_of(type->fields.begin(), type->fields.end(),
                        [&](auto& x) { return x.name == f.name; })) {
          Err("Field \"" + type->name + "." + std::string(f.name) + "\" can only be defined once.", {f.loc});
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
        // The index runs on across nodes: two fields in the definition and one in an extension get
        // 0, 1 and 2.
        field_nodes_.push_back({type, type->fields.size() - 1, &f});
      }
      AddInterfaces(type, *node);
      AddUnionMembers(type, *node);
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
    // Emptiness is judged after all nodes, so "type A" with its fields in an extension is
    // accepted. Rejected members do not count: a type whose one field has a reserved name gets
    // this error too.
    switch (type->kind) {
      case TypeKind::kObject:
      case TypeKind::kInterface:
        if (type->fields.empty())
          Err("Type \"" + type->name + "\" must define one or more fields.", {type->loc});
        break;
      case TypeKind::kUnion:
        // AddUnionMembers has filled this list by now. The list of an interface is filled later,
        // by ComputePossibleTypes, and is not tested here.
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
    // field_nodes_ mixes built-in and user types, so the flag is set again for each field before
    // its arguments are named.
    current_builtin_ = type->builtin;
    BuildInputValues(node->arguments, type->fields[index].arguments,
                     type->name + "." + std::string(node->name), true);
  }
  current_builtin_ = false;
}

// Name lookups of every type; the member vectors no longer change.
void SchemaBuilder::IndexMembers() {
  for (auto& owned : schema_->types_) {
    NamedType* t = owned.get();
    for (size_t f = 0; f < t->fields.size(); ++f)
      t->field_index_.emplace(t->fields[f].name, static_cast<uint32_t>(f));
    // Input fields share field_index_ with output fields. The two do not clash, because a GraphQL
    // type has one sort or the other.
    for (size_t f = 0; f < t->input_fields.size(); ++f) {
      t->field_index_.emplace(t->input_fields[f].name, static_cast<uint32_t>(f));
    }
    for (size_t v = 0; v < t->enum_values.size(); ++v) {
      t->value_index_.emplace(t->enum_values[v].name, static_cast<uint32_t>(v));
    }
  }
}

// Fills the arguments of the directives that Collect registered. The owner is passed with its "@",
// which gives labels such as "@skip(if:)". The flag is cleared at the end so that it does not leak
// into later calls.
void SchemaBuilder::BuildDirectives() {
  for (auto& [name, entry] : directive_nodes_) {
    auto& [directive, node] = entry;
    current_builtin_ = directive->builtin;
    BuildInputValues(node->arguments, directive->arguments, "@" + directive->name, true);
  }
  current_builtin_ = false;
}

}  // namespace graphql
