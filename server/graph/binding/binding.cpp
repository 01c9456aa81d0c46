/*
 * Joins the GraphQL schema text to the resolvers and refuses to build a service while the two
 * disagree. Resolvers are first collected into a list of root fields; BuildService parses the
 * schema, binds the entries it knows, then compares schema and binding in both directions, so that
 * a missing or surplus field fails the build and not a later query. The other public functions
 * supply values to fields: they read the `params` argument, turn errors into GraphQL ones and tell
 * whether a user has a second factor.
 */
#include "server/graph/binding/binding.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/log.h"
#include "graph/schema_text.h"
#include "graphql/schema.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/mfa/mfa.h"
#include "server/resolvers/resolvers.h"

namespace keyvane::graph::binding {

// A value already present on the user wins, false included, and spares the lookup. Otherwise the
// decimal id is parsed and the lookup made; an id that does not parse, or a failed lookup, yields
// false, so false can also mean "unknown". Only the failed lookup is logged.
bool HasMfaOf(const model::User& user) {
  if (user.has_mfa) return *user.has_mfa;
  if (!db::Mgr) return false;  // no database (the fuzz target's fixed answers)
  std::uint64_t id = 0;
  const std::string& text = user.id;
  if (std::from_chars(text.data(), text.data() + text.size(), id).ec != std::errc()) return false;
  base::Result<bool> has = mfa::HasSecondFactor(id);
  if (!has) base::Log("hasMfa of user", text, "unknown:", has.error().message());
  return has && *has;
}
namespace {

// The schema name of a table and the names of its fields.
struct Table {
  std::string_view type;
  std::vector<std::string_view> fields;
};

template <class Type>
Table TableOf() {
  Table table{Type::kName, {}};
  for (const auto& f : Type::kFields) table.fields.push_back(f.name);
  return table;
}

// The tables of ObjectType or InputType for each of T.
template <template <class> class Type, class... T>
std::vector<Table> Tables(TypeList<T...>) {
  return {TableOf<Type<T>>()...};
}

// The pointer leads into `tables`, so it holds only while that vector is unchanged. A type without
// a table gives null, which Lists accepts and treats as listing nothing.
const Table* FindTable(const std::vector<Table>& tables, std::string_view type) {
  auto it = std::find_if(tables.begin(), tables.end(), [&](const Table& t) { return t.type == type; });
  return it == tables.end() ? nullptr : &*it;
}

bool Lists(const Table* table, std::string_view field) {
  return table && std::find(table->fields.begin(), table->fields.end(), field) != table->fields.end();
}

// Compares addresses, so `type` must come from this same `schema`. Names would not do, since a
// schema may call its root types something other than Query and Mutation.
bool IsRoot(const graphql::Schema& schema, const graphql::NamedType& type) {
  return &type == schema.query_type() || &type == schema.mutation_type() ||
         &type == schema.subscription_type();
}

// Every disagreement between the schema and the binding, one entry each.
std::vector<std::string> Check(const graphql::Schema& schema, const graphql::Service& service,
                               const std::vector<RootField>& roots) {
  const std::vector<Table> objects = Tables<ObjectType>(BoundObjects{});
  const std::vector<Table> inputs = Tables<InputType>(BoundInputs{});
  std::vector<std::string> problems;
  auto unknown = [&](std::string_view type, std::string_view field) {
    problems.push_back("binding " + std::string(type) + "." + std::string(field) + " names no schema field");
  };
  auto unbound = [&](std::string_view type, std::string_view field) {
    problems.push_back("schema field " + std::string(type) + "." + std::string(field) + " has no binding");
  };

  // Bindings the schema does not have.
  for (const RootField& r : roots) {
    const graphql::NamedType* type = schema.FindType(r.type);
    if (!type || !IsRoot(schema, *type) || !type->FindField(r.name)) unknown(r.type, r.name);
  }
  for (const Table& t : objects) {
    const graphql::NamedType* type = schema.FindType(t.type);
    // A root type among the object tables counts as a mismatch, because root fields are bound
    // through `roots`. Each field listed for it is then reported, as happens when the type does
    // not exist.
    const bool object = type && type->kind == graphql::TypeKind::kObject && !IsRoot(schema, *type);
    for (std::string_view f : t.fields) {
      if (!object || !type->FindField(f)) unknown(t.type, f);
    }
  }
  for (const Table& t : inputs) {
    const graphql::NamedType* type = schema.FindType(t.type);
    const bool input = type && type->kind == graphql::TypeKind::kInputObject;
    for (std::string_view f : t.fields) {
      if (!input || !type->FindInputField(f)) unknown(t.type, f);
    }
  }

  // Schema fields without a binding.
  for (const graphql::NamedType* type : schema.types()) {
    if (type->builtin) continue;
    if (type->kind == graphql::TypeKind::kObject && IsRoot(schema, *type)) {
      for (const std::string& name : service.UnboundFields(type->name)) {
        // "Query.users" with the type "Query" loses 5 + 1 characters and leaves "users".
        unbound(type->name, name.substr(type->name.size() + 1));  // "Type.field"
      }
    } else if (type->kind == graphql::TypeKind::kObject) {
      const Table* table = FindTable(objects, type->name);
      for (const auto& f : type->fields) {
        if (!Lists(table, f.name)) unbound(type->name, f.name);
      }
    } else if (type->kind == graphql::TypeKind::kInputObject) {
      const Table* table = FindTable(inputs, type->name);
      for (const auto& f : type->input_fields) {
        if (!Lists(table, f.name)) unbound(type->name, f.name);
      }
    }
  }
  return problems;
}

}  // namespace

// The field's name goes to the log only; the caller receives the general internal error.
graphql::FieldResult UnknownField(std::string_view type, std::string_view name) {
  base::LogError("graphql: no binding for", std::string(type) + "." + std::string(name));
  return graphql::FieldError{std::string(messages::kInternalError), {{"code", messages::kInternalCode}}};
}

// The internal test must come first: it replaces the message, so that details of such a failure
// stay out of the answer. The others pass their own message on; a busy error adds a code, a rate
// limit a code and the seconds to wait, and the rest have no code.
graphql::FieldError ToFieldError(const base::Error& error) {
  if (error.IsInternal()) {
    return graphql::FieldError{std::string(messages::kInternalError), {{"code", messages::kInternalCode}}};
  }
  if (error.code() == base::ErrorCode::kBusy) return graphql::FieldError{error.message(), {{"code", "BUSY"}}};
  if (!error.IsRateLimited()) return graphql::FieldError{error.message(), {}};
  return graphql::FieldError{error.message(),
                             {{"code", "RATE_LIMITED"}, {"retryAfter", error.retry_after_seconds()}}};
}

const json::object& Params(const graphql::ResolveParams& p) {
  // Static, because a reference to it is returned when `params` is absent or not an object, for
  // example null. In the other case the reference points into the caller's arguments and must not
  // outlive them.
  static const json::object kEmpty;
  const json::value* v = p.args.if_contains("params");
  return v && v->is_object() ? v->get_object() : kEmpty;
}

namespace {

// The binder handed to resolvers::BindRootFields. It takes the shapes of a
// resolver (with or without `params`, with or without the time) by pointer.
struct Collect {
  // A reference, so copies of the binder add to the same vector, which has to outlive them; it
  // also lets the const call operators push.
  std::vector<RootField>& roots;

  template <class R>
  void operator()(std::string_view type, std::string_view name, R (*answer)(const RequestContext&)) const {
    roots.push_back(RootField{type, name, Resolve(answer)});
  }
  template <class R, Input In>
  void operator()(std::string_view type, std::string_view name,
                  R (*answer)(const RequestContext&, const In&)) const {
    roots.push_back(RootField{type, name, Resolve(answer)});
  }
  template <class R>
  void operator()(std::string_view type, std::string_view name,
                  R (*answer)(const RequestContext&, std::int64_t)) const {
    roots.push_back(RootField{type, name, Resolve(answer)});
  }
  template <class R, Input In>
  void operator()(std::string_view type, std::string_view name,
                  R (*answer)(const RequestContext&, const In&, std::int64_t)) const {
    roots.push_back(RootField{type, name, Resolve(answer)});
  }
};

}  // namespace

std::vector<RootField> RootFields() {
  std::vector<RootField> roots;
  resolvers::BindRootFields(Collect{roots});
  return roots;
}

base::Result<std::shared_ptr<const graphql::Service>> BuildService(std::string_view schema_text,
                                                                   std::vector<RootField> roots) {
  graphql::SchemaOptions options;
  // Int64 is not among GraphQL's built-in scalars, so its definition goes into the options before
  // the schema is built.
  options.scalars["Int64"] = graphql::Int64Scalar();
  auto schema = graphql::BuildSchema(schema_text, options);
  if (!schema) {
    std::string message = "invalid schema:";
    for (const auto& e : schema.error()) message += " " + e.message;
    return base::Fail(message);
  }
  auto service = std::make_shared<graphql::Service>(*schema);
  for (RootField& r : roots) {
    // One the schema lacks is reported by the check below.
    const graphql::NamedType* type = (*schema)->FindType(r.type);
    if (!type || !IsRoot(**schema, *type) || !type->FindField(r.name)) continue;
    // Moves only the resolver out; `type` and `name` stay intact for the check after the loop.
    if (auto bound = service->Bind(r.type, r.name, std::move(r.resolve)); !bound)
      return base::Fail(bound.error());
  }
  // The lists that have a paged form name it when they outgrow an answer.
  service->SetTooLargeHint("users", std::string(messages::kPageWithUsersPage));
  service->SetTooLargeHint("verificationRequests", std::string(messages::kPageWithVerificationRequestsPage));
  // Runs after the binding loop, since only then does the service know which root fields stayed
  // unbound. The disagreements are joined with "; " into one error, so that a single build shows
  // them all.
  if (auto problems = Check(**schema, *service, roots); !problems.empty()) {
    std::string message = problems.front();
    for (size_t i = 1; i < problems.size(); ++i) message += "; " + problems[i];
    return base::Fail(message);
  }
  return std::shared_ptr<const graphql::Service>(std::move(service));
}

base::Result<std::shared_ptr<const graphql::Service>> NewExecutableSchema(std::vector<RootField> roots) {
  return BuildService(kSchemaText, std::move(roots));
}

}  // namespace keyvane::graph::binding
