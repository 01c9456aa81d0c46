#include "graphql/execution.h"

#include "graphql/introspection.h"
#include "graphql/json_writer.h"
#include "graphql/parser.h"
#include "graphql/validation.h"
#include "graphql/values.h"

#include "base/json_arena.h"
#include "base/log.h"
#include "base/log_escape.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
// Frames with function, file and line from the debug information (GCC's libbacktrace).
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace graphql {
namespace {

const boost::json::value kNullValue;
const boost::json::object kNoArguments;

// Writes a fault caught around a resolver to the standard log: the first line
// names the resolver, the path and what was thrown, the lines after it the
// stack of the executing thread where the fault was caught.
void LogFault(std::string_view resolver, std::string_view path, std::string_view what) {
  std::ostringstream report;
  report << "Recovered from a fault in the " << resolver << " at " << path << ": "
         << base::LogEscaped(what, base::LogEscape::kControl) << "\n"
         << boost::stacktrace::stacktrace();
  std::string text = std::move(report).str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  base::LogLine(text);
}

struct PathNode {
  const PathNode* parent;
  std::string_view key;  // a response key, or empty for a list index
  size_t index;
};

boost::json::array PathToJson(const PathNode* node) {
  size_t depth = 0;
  for (const PathNode* p = node; p; p = p->parent) ++depth;
  boost::json::array out(depth);
  for (const PathNode* p = node; p; p = p->parent) {
    --depth;
    if (p->key.empty()) {
      out[depth] = static_cast<uint64_t>(p->index);
    } else {
      out[depth] = boost::json::string(p->key);
    }
  }
  return out;
}

std::string PathText(const PathNode* node) {
  std::string out;
  for (const auto& item : PathToJson(node)) {
    if (item.is_string()) {
      if (!out.empty()) out += '.';
      out += std::string_view(item.get_string());
    } else {
      out += "[" + std::to_string(item.to_number<uint64_t>()) + "]";
    }
  }
  return out;
}

// The fields of one response key, as collected from a selection set.
struct FieldGroup {
  std::string_view key;
  const FieldDefinition* def = nullptr;  // nullptr: not a field of the type (not executed)
  std::vector<const ast::Field*> fields;
};
using Grouped = std::vector<FieldGroup>;

struct CollectKey {
  const void* id;
  const NamedType* type;
  bool operator==(const CollectKey&) const = default;
};
struct CollectKeyHash {
  size_t operator()(const CollectKey& k) const {
    return std::hash<const void*>()(k.id) * 31 + std::hash<const void*>()(k.type);
  }
};
// Collected fields by selection set (or by field group, for a merged field)
// and object type.
using CollectCache = std::unordered_map<CollectKey, Grouped, CollectKeyHash>;

// The fields the selection sets of a document collect to, kept with the
// document by the first execution that worked them out without reading a
// variable (an @skip or @include whose "if" is a variable makes them depend on
// the request). Nodes of a map keep their address when it is moved or merged,
// and a merged field's group is the key of its sub-fields: every group stays
// where it was built, in `groups` or in `rest`.
struct CollectedFields final : Document::Derived {
  SchemaPtr schema;  // the groups point into it; held, so no other schema can take its address
  CollectCache groups;
  std::vector<CollectCache> rest;  // entries `groups` had already, from other root tasks
};

// The arena an executor builds its output in.
using OutputArena = base::JsonArena<4096>;

// The size of a value's JSON text as boost::json writes it.
size_t JsonSize(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return 4;
    case boost::json::kind::bool_: return v.get_bool() ? 4 : 5;
    case boost::json::kind::int64: {
      int64_t n = v.get_int64();
      uint64_t m = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
      size_t digits = 1;
      while (m >= 10) m /= 10, ++digits;
      return digits + (n < 0);
    }
    case boost::json::kind::uint64: {
      uint64_t m = v.get_uint64();
      size_t digits = 1;
      while (m >= 10) m /= 10, ++digits;
      return digits;
    }
    case boost::json::kind::string: return JsonStringSize(v.get_string());
    default: return boost::json::serialize(v).size();
  }
}

// What the answer of one request has grown to, shared by the executors of its
// root fields.
struct ResponseBudget {
  size_t max = 0;  // 0: no limit
  std::atomic<size_t> used{0};
  std::atomic<bool> exceeded{false};
};

}  // namespace

// The value whose fields are executed: a JSON value, or a record, whose JSON
// form is built only if a resolver is to be handed its parent.
struct Parent {
  explicit Parent(const boost::json::value& value) : json(&value) {}
  explicit Parent(const Record& r) : record(&r) {}

  const boost::json::value* json = nullptr;
  const Record* record = nullptr;
  mutable std::optional<boost::json::value> built;

  const boost::json::value& Json(const boost::json::storage_ptr& storage) const {
    if (json) return *json;
    if (!built) built.emplace(record->type->json(record->data.get(), storage));
    return *built;
  }
};

// Executes the selection sets of one operation. One per root task: the error
// list and the collected-field cache belong to it alone.
class Executor {
 public:
  Executor(const Service& service, const Document& doc, const boost::json::object& variables,
           const std::any& context, ResponseBudget& budget)
      : service_(service),
        schema_(*service.schema_),
        doc_(doc),
        variables_(variables),
        context_(context),
        budget_(budget),
        storage_(boost::json::make_shared_resource<OutputArena>()) {
    kept_ = dynamic_cast<const CollectedFields*>(doc.derived());
    if (kept_ && kept_->schema.get() != service.schema_.get()) kept_ = nullptr;
  }
  ~Executor() { Flush(); }

  // Adds the bytes charged so far to the request's total.
  void Flush() {
    if (pending_ == 0) return;
    size_t used = budget_.used.fetch_add(pending_, std::memory_order_relaxed) + pending_;
    pending_ = 0;
    if (used > budget_.max) budget_.exceeded.store(true, std::memory_order_relaxed);
  }

  // Charges `bytes` of answer text; batched, so the total may be passed by a
  // few kilobytes before execution stops.
  void Charge(size_t bytes) {
    if (budget_.max == 0) return;
    pending_ += bytes;
    if (pending_ >= 4096) Flush();
  }

  bool Exceeded() const { return budget_.exceeded.load(std::memory_order_relaxed); }

  // The output is built in one arena per executor: a response is freed at
  // once, and building it costs few allocations. Values built here hold it.
  const boost::json::storage_ptr& storage() const { return storage_; }

  std::vector<Error> errors;

  // Takes in what the executor of another root task of the same request collected.
  void Adopt(CollectCache collected, bool read_variables) {
    read_variables_ = read_variables_ || read_variables;
    cache_.merge(collected);
    if (!collected.empty()) rest_.push_back(std::move(collected));
  }
  CollectCache TakeCollected() { return std::move(cache_); }
  bool ReadVariables() const { return read_variables_; }

  // Keeps what was collected with the document, for the executions after
  // this one, unless it depended on a variable or the document keeps some
  // already. Called once execution has finished.
  void KeepCollected() {
    if (read_variables_ || kept_ || doc_.derived() || cache_.empty()) return;
    auto kept = std::make_unique<CollectedFields>();
    kept->schema = service_.schema_;
    kept->groups = std::move(cache_);
    kept->rest = std::move(rest_);
    doc_.KeepDerived(std::move(kept));
  }

  const Grouped& CollectRoot(const NamedType& type, ast::SelectionSet selection_set) {
    return Collect(type, selection_set.data(), [&](Grouped& out) {
      std::vector<std::string_view> visited;
      CollectFields(type, selection_set, visited, out);
    });
  }

  // Returns false when the field is non-null and came out null (the parent
  // must become null); errors are recorded.
  bool ExecuteField(const NamedType& type, const boost::json::value& source, const FieldGroup& group,
                    const PathNode& path, boost::json::value& out) {
    return ExecuteField(type, Parent(source), group, path, out);
  }

  bool ExecuteField(const NamedType& type, const Parent& parent, const FieldGroup& group,
                    const PathNode& path, boost::json::value& out) {
    const FieldDefinition& def = *group.def;
    const ast::Field& node = *group.fields.front();
    if (Exceeded()) return true;  // the answer is dropped anyway
    if (&def == &schema_.typename_field()) {
      out.emplace_string() = type.name;
      Charge(JsonSize(out));
      return true;
    }
    boost::json::object args_storage;
    const boost::json::object* args = &kNoArguments;
    if (!def.arguments.empty()) {
      std::string error;
      if (!CoerceArguments(def, node, &args_storage, &error)) {
        AddError(std::move(error), {}, &path);
        return Null(*def.type, out);
      }
      args = &args_storage;
    }

    // Constructed in place, not assigned: a value assigned to takes the
    // storage of the one it replaces, and would copy a result built in the arena.
    std::optional<FieldResult> result;
    const boost::json::value* value = &kNullValue;
    if (service_.introspection_field_[def.index]) {
      value = &ResolveIntrospectionField(schema_.introspection(), type, def, parent.Json(storage_), *args);
    } else if (&def == &schema_.schema_field()) {
      value = &schema_.introspection().schema;
    } else if (&def == &schema_.type_field()) {
      const auto& name = args->at("name");
      const boost::json::value* found = schema_.introspection().TypeByName(schema_, name.get_string());
      if (found) value = found;
    } else if (const Resolver& resolver = service_.resolvers_[def.index]) {
      ResolveParams params{parent.Json(storage_), *args, context_, def, type, node, storage_};
      try {
        result.emplace(resolver(params));
      } catch (const std::exception& e) {
        LogFault("resolver of " + type.name + "." + def.name, PathText(&path), e.what());
        result.emplace(FieldError{"internal system error", {}});
      } catch (...) {
        LogFault("resolver of " + type.name + "." + def.name, PathText(&path), "unknown exception");
        result.emplace(FieldError{"internal system error", {}});
      }
      if (!result->ok()) {
        AddError(result->error().message, result->error().extensions, &path);
        return Null(*def.type, out);
      }
    } else if (parent.record) {
      result.emplace(parent.record->type->field(parent.record->data, def.name, storage_));
    } else if (const auto* object = parent.json->if_object()) {
      if (const auto* member = object->if_contains(def.name)) value = member;
    }
    if (result) {
      if (const Record* record = result->record())
        return CompleteRecord(*def.type, group, *record, path, out);
      if (boost::json::value* owned = result->owned_value())
        return CompleteValue(*def.type, group, *owned, path, out, owned);
      value = &result->value();
    }
    return CompleteValue(*def.type, group, *value, path, out);
  }

  bool ExecuteSelectionSet(const NamedType& type, const Parent& source, const Grouped& groups,
                           const PathNode* path, boost::json::value& out) {
    boost::json::object& object = out.emplace_object();
    object.reserve(groups.size());
    Charge(2);
    bool ok = true;
    for (const FieldGroup& group : groups) {
      if (!group.def) continue;
      Charge(group.key.size() + 3 + !object.empty());
      PathNode child{path, group.key, 0};
      // Completed in place: the object has room for every field, so its slot stays where it is.
      boost::json::value& value = object.emplace(group.key, nullptr).first->value();
      if (!ExecuteField(type, source, group, child, value)) ok = false;
    }
    if (!ok) out = nullptr;
    return ok;
  }

 private:
  void AddError(std::string message, boost::json::object extensions, const PathNode* path) {
    Charge(message.size() + 64);
    Error e;
    e.message = std::move(message);
    e.path = PathToJson(path);
    e.extensions = std::move(extensions);
    errors.push_back(std::move(e));
  }

  // The field's value after an error: null when it may be null, else propagate.
  bool Null(const TypeRef& type, boost::json::value& out) {
    out = nullptr;
    Charge(4);
    return !type.IsNonNull();
  }

  template <class Fill>
  const Grouped& Collect(const NamedType& type, const void* id, Fill fill) {
    const CollectKey key{id, &type};
    if (kept_) {
      auto found = kept_->groups.find(key);
      if (found != kept_->groups.end()) return found->second;
      for (const CollectCache& more : kept_->rest) {
        if (auto other = more.find(key); other != more.end()) return other->second;
      }
    }
    auto [it, inserted] = cache_.try_emplace(key);
    if (inserted) {
      fill(it->second);
      for (FieldGroup& group : it->second) group.def = schema_.LookupField(type, group.fields.front()->name);
    }
    return it->second;
  }

  const Grouped& CollectSub(const NamedType& type, const FieldGroup& group) {
    if (group.fields.size() == 1) {
      ast::SelectionSet set = group.fields.front()->selection_set;
      return Collect(type, set.data(), [&](Grouped& out) {
        std::vector<std::string_view> visited;
        CollectFields(type, set, visited, out);
      });
    }
    return Collect(type, &group, [&](Grouped& out) {
      std::vector<std::string_view> visited;
      for (const ast::Field* field : group.fields) CollectFields(type, field->selection_set, visited, out);
    });
  }

  bool IfArgument(const ast::Directive& directive) const {
    for (const ast::Argument& arg : directive.arguments) {
      if (arg.name != "if") continue;
      if (arg.value->kind == ast::ValueKind::kBoolean) return arg.value->boolean;
      if (arg.value->kind == ast::ValueKind::kVariable) {
        read_variables_ = true;
        const auto* v = variables_.if_contains(arg.value->text);
        return v && v->is_bool() && v->get_bool();
      }
    }
    return false;
  }

  bool ShouldInclude(ast::Directives directives) const {
    for (const ast::Directive& d : directives) {
      if (d.name == "skip" && IfArgument(d)) return false;
      if (d.name == "include" && !IfArgument(d)) return false;
    }
    return true;
  }

  bool FragmentApplies(const NamedType& object, std::string_view condition) const {
    if (condition.empty()) return true;
    const NamedType* type = schema_.FindType(condition);
    if (!type) return false;
    if (type->kind == TypeKind::kObject) return type == &object;
    return type->IsAbstract() && type->IsPossibleType(&object);
  }

  void CollectFields(const NamedType& type, ast::SelectionSet selection_set,
                     std::vector<std::string_view>& visited, Grouped& out) {
    for (const ast::Selection* selection : selection_set) {
      if (!selection->directives.empty() && !ShouldInclude(selection->directives)) continue;
      switch (selection->kind) {
        case ast::SelectionKind::kField: {
          const ast::Field& field = ast::AsField(*selection);
          std::string_view key = field.ResponseKey();
          FieldGroup* group = nullptr;
          for (FieldGroup& g : out) {
            if (g.key == key) {
              group = &g;
              break;
            }
          }
          if (!group) {
            group = &out.emplace_back();
            group->key = key;
          }
          group->fields.push_back(&field);
          break;
        }
        case ast::SelectionKind::kFragmentSpread: {
          const ast::FragmentSpread& spread = ast::AsSpread(*selection);
          if (std::find(visited.begin(), visited.end(), spread.name) != visited.end()) break;
          visited.push_back(spread.name);
          const ast::FragmentDefinition* fragment = doc_.FindFragment(spread.name);
          if (!fragment || !FragmentApplies(type, fragment->type_condition)) break;
          CollectFields(type, fragment->selection_set, visited, out);
          break;
        }
        case ast::SelectionKind::kInlineFragment: {
          const ast::InlineFragment& inline_fragment = ast::AsInline(*selection);
          if (!FragmentApplies(type, inline_fragment.type_condition)) break;
          CollectFields(type, inline_fragment.selection_set, visited, out);
          break;
        }
      }
    }
  }

  bool CoerceArguments(const FieldDefinition& def, const ast::Field& node, boost::json::object* out,
                       std::string* error) {
    out->reserve(def.arguments.size());
    for (const InputValue& arg : def.arguments) {
      const ast::Argument* given = nullptr;
      for (const ast::Argument& a : node.arguments) {
        if (a.name == arg.name) {
          given = &a;
          break;
        }
      }
      const boost::json::value* variable = nullptr;
      bool has_value = given != nullptr;
      if (given && given->value->kind == ast::ValueKind::kVariable) {
        variable = variables_.if_contains(given->value->text);
        has_value = variable != nullptr;
      }
      if (!has_value && arg.has_default) {
        out->emplace(arg.name, arg.default_value);
        continue;
      }
      bool is_null =
          !has_value || (variable ? variable->is_null() : given->value->kind == ast::ValueKind::kNull);
      if (arg.type->IsNonNull() && is_null) {
        *error = has_value ? "Argument \"" + arg.name + "\" of non-null type \"" + arg.type->ToString() +
                                 "\" must not be null."
                           : "Argument \"" + arg.name + "\" of required type \"" + arg.type->ToString() +
                                 "\" was not provided.";
        return false;
      }
      if (!has_value) continue;
      if (variable) {
        out->emplace(arg.name, *variable);
        continue;
      }
      boost::json::value value;
      std::string why;
      if (!CoerceLiteral(*given->value, *arg.type, &variables_, &value, &why)) {
        *error = "Argument \"" + arg.name + "\" has invalid value " + PrintValue(*given->value) + ". " + why;
        return false;
      }
      out->emplace(arg.name, std::move(value));
    }
    return true;
  }

  const NamedType* ResolveAbstractType(const NamedType& abstract, const FieldGroup& group,
                                       const boost::json::value& value, const PathNode& path) {
    std::string name;
    const auto* object = value.if_object();
    const boost::json::value* typename_member = object ? object->if_contains("__typename") : nullptr;
    if (typename_member && typename_member->is_string()) {
      name = std::string(typename_member->get_string());
    } else if (const TypeResolver& resolver = service_.type_resolvers_[abstract.index]) {
      try {
        name = resolver(value, context_);
      } catch (const std::exception& e) {
        LogFault("type resolver of " + abstract.name, PathText(&path), e.what());
        AddError("internal system error", {}, &path);
        return nullptr;
      }
    }
    std::string field = group.def->parent ? group.def->parent->name + "." + group.def->name : group.def->name;
    if (name.empty()) {
      AddError("Abstract type \"" + abstract.name +
                   "\" must resolve to an object type at runtime for field \"" + field +
                   "\": the value names no \"__typename\" and no type resolver is bound.",
               {}, &path);
      return nullptr;
    }
    const NamedType* type = schema_.FindType(name);
    if (!type || type->kind != TypeKind::kObject || !abstract.IsPossibleType(type)) {
      AddError("Runtime object type \"" + name + "\" is not a possible type for \"" + abstract.name + "\".",
               {}, &path);
      return nullptr;
    }
    return type;
  }

  // Completes a value for `type`; false when the position must become null
  // and that null propagates (the errors are recorded).
  // `owned`, when given, is `value` itself, which the caller gives up: a leaf
  // that passes as it is moves into the answer instead of being copied.
  bool CompleteValue(const TypeRef& type, const FieldGroup& group, const boost::json::value& value,
                     const PathNode& path, boost::json::value& out, boost::json::value* owned = nullptr) {
    if (type.IsNonNull()) {
      if (value.is_null()) {
        AddError("must not be null", {}, &path);
        out = nullptr;
        Charge(4);
        return false;
      }
      return CompleteNullable(*type.of, group, value, path, out, owned);
    }
    if (!CompleteNullable(type, group, value, path, out, owned)) out = nullptr;
    return true;
  }

  bool CompleteNullable(const TypeRef& type, const FieldGroup& group, const boost::json::value& value,
                        const PathNode& path, boost::json::value& out, boost::json::value* owned = nullptr) {
    if (value.is_null()) {
      out = nullptr;
      Charge(4);
      return true;
    }
    if (type.IsList()) {
      const auto* items = value.if_array();
      if (!items) {
        AddError("Expected a list for field \"" + group.def->name + "\", found " + JsonText(value) + ".", {},
                 &path);
        return false;
      }
      boost::json::array& list = out.emplace_array();
      list.reserve(items->size());
      Charge(2 + (items->empty() ? 0 : items->size() - 1));
      for (size_t i = 0; i < items->size(); ++i) {
        if (Exceeded()) return true;
        PathNode item_path{&path, {}, i};
        boost::json::value item(storage_);
        if (!CompleteValue(*type.of, group, (*items)[i], item_path, item)) return false;
        list.push_back(std::move(item));
      }
      return true;
    }
    const NamedType& named = *type.named;
    if (named.IsLeaf()) {
      std::string error;
      if (!(owned ? SerializeLeaf(named, std::move(*owned), &out, &error)
                  : SerializeLeaf(named, value, &out, &error))) {
        AddError(std::move(error), {}, &path);
        return false;
      }
      Charge(JsonSize(out));
      return true;
    }
    const NamedType* object_type = &named;
    if (named.IsAbstract()) {
      object_type = ResolveAbstractType(named, group, value, path);
      if (!object_type) return false;
    }
    return ExecuteSelectionSet(*object_type, Parent(value), CollectSub(*object_type, group), &path, out);
  }

  // CompleteValue for a record: its fields are read as they are selected when
  // the field's type is an object type; any other type completes its JSON form.
  bool CompleteRecord(const TypeRef& type, const FieldGroup& group, const Record& record,
                      const PathNode& path, boost::json::value& out) {
    const TypeRef& nullable = type.IsNonNull() ? *type.of : type;
    if (nullable.IsList() || nullable.named->kind != TypeKind::kObject) {
      boost::json::value value = record.type->json(record.data.get(), storage_);
      return CompleteValue(type, group, value, path, out);
    }
    const NamedType& object_type = *nullable.named;
    bool ok = ExecuteSelectionSet(object_type, Parent(record), CollectSub(object_type, group), &path, out);
    if (type.IsNonNull()) return ok;
    if (!ok) out = nullptr;
    return true;
  }

  const Service& service_;
  const Schema& schema_;
  const Document& doc_;
  const boost::json::object& variables_;
  const std::any& context_;
  ResponseBudget& budget_;
  size_t pending_ = 0;  // charged, not yet added to budget_
  boost::json::storage_ptr storage_;
  const CollectedFields* kept_ = nullptr;  // kept with the document by an earlier execution
  CollectCache cache_;                     // collected here
  std::vector<CollectCache> rest_;         // adopted entries cache_ had already
  mutable bool read_variables_ = false;    // a collection here depended on a variable
};

namespace {

Error RequestError(std::string message, std::vector<Location> locations, bool validation) {
  Error e;
  e.message = std::move(message);
  e.locations = std::move(locations);
  if (validation) e.extensions["code"] = kValidationFailedCode;
  return e;
}

// Coerces the request's variable values; errors count as validation errors.

// The part of a variable's value that a coercion path ("a.b[2]") leads to.
const boost::json::value& ValueAt(const boost::json::value& root, std::string_view path) {
  const boost::json::value* at = &root;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '.') ++i;
    if (i < path.size() && path[i] == '[') {
      size_t end = path.find(']', i);
      size_t index = std::stoul(std::string(path.substr(i + 1, end - i - 1)));
      const auto* array = at->if_array();
      if (!array || index >= array->size()) return *at;
      at = &(*array)[index];
      i = end + 1;
    } else {
      size_t end = path.find_first_of(".[", i);
      if (end == std::string_view::npos) end = path.size();
      const auto* object = at->if_object();
      const auto* member = object ? object->if_contains(path.substr(i, end - i)) : nullptr;
      if (!member) return *at;
      at = member;
      i = end;
    }
  }
  return *at;
}

bool CoerceVariables(const Schema& schema, const ast::OperationDefinition& op, const boost::json::object* raw,
                     boost::json::object* out, std::vector<Error>* errors) {
  if (op.variables.empty()) return true;
  TypeRefResolver refs(schema);
  out->reserve(op.variables.size());
  for (const ast::VariableDefinition& var : op.variables) {
    std::string name(var.name);
    const TypeRef* type = refs.Resolve(*var.type);
    if (!type || !type->Named().IsInput()) {
      errors->push_back(RequestError("Variable \"$" + name + "\" expected value of type \"" +
                                         PrintType(*var.type) + "\" which cannot be used as an input type.",
                                     {var.loc}, true));
      continue;
    }
    const boost::json::value* given = raw ? raw->if_contains(var.name) : nullptr;
    if (!given && var.default_value) {
      boost::json::value value;
      std::string error;
      if (!CoerceLiteral(*var.default_value, *type, nullptr, &value, &error)) {
        errors->push_back(RequestError("Variable \"$" + name + "\" has an invalid default value: " + error,
                                       {var.loc}, true));
        continue;
      }
      out->emplace(var.name, std::move(value));
      continue;
    }
    if (type->IsNonNull() && (!given || given->is_null())) {
      errors->push_back(RequestError(
          given
              ? "Variable \"$" + name + "\" of non-null type \"" + type->ToString() + "\" must not be null."
              : "Variable \"$" + name + "\" of required type \"" + type->ToString() + "\" was not provided.",
          {var.loc}, true));
      continue;
    }
    if (!given) continue;
    boost::json::value value;
    std::string error, path;
    if (!CoerceJson(*given, *type, &value, &error, &path)) {
      // The value where it went wrong, as graphql-js shows it.
      std::string message =
          "Variable \"$" + name + "\" got invalid value " + InspectText(ValueAt(*given, path));
      if (!path.empty()) message += " at \"" + name + (path[0] == '[' ? "" : ".") + path + "\"";
      errors->push_back(RequestError(message + "; " + error, {var.loc}, true));
      continue;
    }
    out->emplace(var.name, std::move(value));
  }
  return errors->empty();
}

}  // namespace

Service::Service(SchemaPtr schema) : schema_(std::move(schema)) {
  resolvers_.resize(schema_->field_count());
  type_resolvers_.resize(schema_->types().size());
  introspection_field_.resize(schema_->field_count());
  for (const NamedType* type : schema_->types()) {
    if (!type->builtin || type->kind != TypeKind::kObject) continue;
    for (const FieldDefinition& field : type->fields) introspection_field_[field.index] = 1;
  }
}

void Service::SetTooLargeHint(std::string_view field, std::string hint) {
  too_large_hints_.emplace_back(std::string(field), std::move(hint));
}

base::Status Service::Bind(std::string_view type_name, std::string_view field_name, Resolver resolver) {
  const NamedType* type = schema_->FindType(type_name);
  if (!type) return base::Fail("unknown type " + std::string(type_name));
  if (type->builtin) return base::Fail("type " + type->name + " is built in");
  const FieldDefinition* field = type->FindField(field_name);
  if (!field) return base::Fail("type " + type->name + " has no field " + std::string(field_name));
  resolvers_[field->index] = std::move(resolver);
  return {};
}

base::Status Service::BindTypeResolver(std::string_view type_name, TypeResolver resolver) {
  const NamedType* type = schema_->FindType(type_name);
  if (!type) return base::Fail("unknown type " + std::string(type_name));
  if (!type->IsAbstract()) return base::Fail("type " + type->name + " is not an interface or union");
  type_resolvers_[type->index] = std::move(resolver);
  return {};
}

std::vector<std::string> Service::UnboundFields(std::string_view type_name) const {
  std::vector<std::string> out;
  const NamedType* type = schema_->FindType(type_name);
  if (!type) return out;
  for (const FieldDefinition& field : type->fields) {
    if (!resolvers_[field.index]) out.push_back(type->name + "." + field.name);
  }
  return out;
}

Response Service::Execute(const Request& request) const {
  const Document& doc = *request.document;
  const ast::OperationDefinition* op = nullptr;
  if (request.operation_name.empty()) {
    if (doc.operations().size() == 1) op = doc.operations().front();
  } else {
    for (const ast::OperationDefinition* candidate : doc.operations()) {
      if (candidate->name == request.operation_name) {
        op = candidate;
        break;
      }
    }
  }
  if (!op) {
    return FailedResponse(
        Failure::kOperation,
        {RequestError("operation " + std::string(request.operation_name) + " not found", {}, false)});
  }
  const NamedType* root = schema_->RootType(op->operation);
  if (!root) {
    return FailedResponse(
        Failure::kOperation,
        {RequestError("The schema does not support " + std::string(ast::OperationTypeName(op->operation)) +
                          " operations.",
                      {op->loc}, false)});
  }
  if (op->operation == ast::OperationType::kSubscription) {
    return FailedResponse(Failure::kOperation,
                          {RequestError("Subscription operations are not supported.", {op->loc}, false)});
  }

  boost::json::object variables;
  std::vector<Error> errors;
  if (!CoerceVariables(*schema_, *op, request.variables, &variables, &errors)) {
    return FailedResponse(Failure::kValidation, std::move(errors));
  }

  const boost::json::value& root_value = request.root_value ? *request.root_value : kNullValue;
  ResponseBudget budget;
  budget.max = request.max_response_bytes;
  auto too_large = [&budget] { return budget.max != 0 && budget.used.load() > budget.max; };
  const Grouped* selected = nullptr;  // the root fields, once collected
  auto refuse = [this, &selected] {
    Response refused;
    refused.data.emplace(nullptr);
    Error e;
    e.message = std::string(kResponseTooLarge);
    for (const auto& [field, hint] : too_large_hints_) {
      bool named = false;
      for (const FieldGroup& g : *selected) named = named || (g.def && g.def->name == field);
      if (named) {
        e.message += ": " + hint;
        break;
      }
    }
    refused.errors.push_back(std::move(e));
    return refused;
  };
  Executor executor(*this, doc, variables, request.context, budget);
  const Grouped& groups = executor.CollectRoot(*root, op->selection_set);
  selected = &groups;
  Response response;

  size_t runnable = 0;
  for (const FieldGroup& g : groups) runnable += g.def != nullptr;
  if (op->operation != ast::OperationType::kQuery || !request.spawn || runnable < 2) {
    boost::json::value data(executor.storage());
    executor.ExecuteSelectionSet(*root, Parent(root_value), groups, nullptr, data);
    executor.Flush();
    executor.KeepCollected();
    if (too_large()) return refuse();
    response.data.emplace(std::move(data));
    response.errors = std::move(executor.errors);
    response.data_bytes = budget.used.load(std::memory_order_relaxed);
    return response;
  }

  // Concurrent root fields: each in a task of its own with its own executor.
  // The calling thread runs every task no worker has started yet, so progress
  // never depends on the pool having a free thread.
  struct Slot {
    std::optional<boost::json::value> value;  // holds the task's arena
    bool ok = true;
    std::vector<Error> errors;
    CollectCache collected;
    bool read_variables = false;
    std::atomic<bool> claimed{false};
  };
  struct Shared {
    std::deque<Slot> slots;
    std::mutex mutex;
    std::condition_variable done;
    size_t remaining = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->slots.resize(groups.size());
  shared->remaining = groups.size();
  // The root object's braces and keys.
  size_t root_bytes = 2, keys = 0;
  for (const FieldGroup& g : groups) {
    if (g.def) root_bytes += g.key.size() + 3 + (keys++ > 0);
  }
  executor.Charge(root_bytes);
  executor.Flush();
  auto run = [this, &doc, &variables, &request, &groups, root, &root_value, &budget](Shared& s, size_t i) {
    Slot& slot = s.slots[i];
    if (slot.claimed.exchange(true)) return;
    if (groups[i].def) {
      Executor task(*this, doc, variables, request.context, budget);
      PathNode path{nullptr, groups[i].key, 0};
      boost::json::value value(task.storage());
      slot.ok = task.ExecuteField(*root, root_value, groups[i], path, value);
      task.Flush();
      slot.value.emplace(std::move(value));
      slot.errors = std::move(task.errors);
      slot.collected = task.TakeCollected();
      slot.read_variables = task.ReadVariables();
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    if (--s.remaining == 0) s.done.notify_all();
  };
  for (size_t i = 1; i < groups.size(); ++i) {
    try {
      request.spawn([shared, run, i] { run(*shared, i); });
    } catch (...) {
      // The pool refused the task; the loop below runs it here.
    }
  }
  for (size_t i = 0; i < groups.size(); ++i) run(*shared, i);
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->done.wait(lock, [&] { return shared->remaining == 0; });
  }
  for (Slot& slot : shared->slots) executor.Adopt(std::move(slot.collected), slot.read_variables);
  executor.KeepCollected();
  if (too_large()) return refuse();
  boost::json::object data;
  data.reserve(groups.size());
  bool ok = true;
  for (size_t i = 0; i < groups.size(); ++i) {
    Slot& slot = shared->slots[i];
    if (!groups[i].def) continue;
    ok = ok && slot.ok;
    data.emplace(groups[i].key, std::move(*slot.value));
    for (Error& e : slot.errors) response.errors.push_back(std::move(e));
  }
  response.data = ok ? boost::json::value(std::move(data)) : boost::json::value(nullptr);
  response.data_bytes = budget.used.load(std::memory_order_relaxed);
  return response;
}

Response Service::Run(std::string query, std::string_view operation_name,
                      const boost::json::object* variables, std::any context) const {
  auto doc = ParseDocument(std::move(query));
  if (!doc) return FailedResponse(Failure::kSyntax, {std::move(doc.error())});
  std::vector<Error> errors = Validate(*schema_, **doc);
  if (!errors.empty()) return FailedResponse(Failure::kValidation, std::move(errors));
  Request request;
  request.document = *doc;
  request.operation_name = operation_name;
  request.variables = variables;
  request.context = std::move(context);
  return Execute(request);
}

}  // namespace graphql
