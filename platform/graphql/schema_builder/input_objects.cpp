// Input objects: cycles of non-null fields, default values that expand without
// end, and the coercion of every default value.
#include "graphql/schema_builder/builder.h"

#include "graphql/values.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace graphql {

void SchemaBuilder::CheckInputCycles() {
  // A chain of non-null, non-list input object fields back to where it began
  // can never be given a finite value.
  std::map<const NamedType*, int> state;  // 1 = on the path, 2 = done
  std::vector<std::string> path;
  std::function<void(const NamedType*)> visit = [&](const NamedType* type) {
    state[type] = 1;
    for (const InputValue& field : type->input_fields) {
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
    state[type] = 2;
  };
  for (NamedType* type : order_) {
    if (type->kind == TypeKind::kInputObject && state[type] == 0) {
      path.clear();
      visit(type);
    }
  }
}

// Default values that would expand without end: a field's default that,
// through the defaults of the input objects it holds, needs that field's
// default again ("input A { b: B = {} } input B { a: A = {} }").
void SchemaBuilder::CheckDefaultCycles() {
  std::map<const InputValue*, const ast::Value*> defaults;
  std::map<const InputValue*, std::string> labels;
  for (auto& entry : input_nodes_) {
    const InputValue* value = &(*entry.values)[entry.index];
    labels[value] = entry.label;
    if (entry.node->default_value) defaults[value] = entry.node->default_value;
  }
  std::set<const InputValue*> reported;
  std::vector<const InputValue*> path;
  std::function<bool(const NamedType&, const ast::Value*)> object_cycle;
  auto field_cycle = [&](const InputValue& field, const ast::Value* given) -> bool {
    if (!field.type) return false;
    const NamedType& named = field.type->Named();
    if (named.kind != TypeKind::kInputObject) return false;
    if (given) {
      for (const ast::ObjectField& f : given->fields) {
        if (f.name == field.name) return object_cycle(named, f.value);
      }
    }
    auto it = defaults.find(&field);
    if (it == defaults.end()) return false;
    if (std::find(path.begin(), path.end(), &field) != path.end()) {
      if (reported.insert(&field).second) {
        std::string chain;
        auto from = std::find(path.begin(), path.end(), &field);
        for (auto p = from; p != path.end(); ++p)
          chain += (chain.empty() ? "\"" : ", \"") + labels[*p] + "\"";
        Err("Cannot reference input object field \"" + labels[&field] +
                "\" within itself through a series of default values: " + chain + ".",
            {field.loc});
      }
      return true;
    }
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
    if (value && value->kind != ast::ValueKind::kObject) return false;
    for (const InputValue& field : type.input_fields) {
      if (field_cycle(field, value)) return true;
    }
    return false;
  };
  for (NamedType* type : order_) {
    if (type->kind == TypeKind::kInputObject) object_cycle(*type, nullptr);
  }
}

void SchemaBuilder::CoerceDefaults() {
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
    for (auto& entry : input_nodes_) {
      InputValue& value = (*entry.values)[entry.index];
      if (!entry.node->default_value || !value.type) continue;
      boost::json::value coerced;
      std::string error;
      if (!CoerceLiteral(*entry.node->default_value, *value.type, nullptr, &coerced, &error)) {
        if (pass == 0) {
          Err("\"" + entry.label + "\" has an invalid default value " +
                  PrintValue(*entry.node->default_value) + ": " + error,
              {entry.node->default_value->loc});
        }
        continue;
      }
      value.default_value = std::move(coerced);
      value.default_literal = PrintInputValue(value.default_value, *value.type);
    }
  }
}

}  // namespace graphql
