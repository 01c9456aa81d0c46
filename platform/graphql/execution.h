// Executing GraphQL operations against a schema with bound resolvers.
//
//   graphql::Service service(schema);
//   service.Bind("Query", "me", [](const graphql::ResolveParams& p) -> graphql::FieldResult {
//     auto* ctx = p.Context<MyRequest>();
//     if (!ctx->user) return graphql::FieldError{"unauthorized"};
//     return boost::json::object{{"id", "42"}, {"name", ctx->user->name}};  // a whole record
//   });
//   graphql::Request request{.document = doc, .variables = &vars, .context = &my_request};
//   graphql::Response response = service.Execute(request);
//   std::string body = graphql::WriteResponse(response);
//
// Resolvers are bound per type and field. A field without a resolver takes
// the member of the same name from its parent value when the parent is a JSON
// object (null otherwise), so a resolver may return a whole record at once;
// a resolver may also return a Record, whose fields are then read through its
// RecordType only as they are selected.
// Interface and union values name their object type in a "__typename" member,
// or through a type resolver bound for the abstract type.
//
// Execute runs a document that passed Validate (validation.h): it selects the
// operation, coerces the variables, and runs the root fields (those of a query
// concurrently when the request supplies a spawn hook, those of a mutation one
// after another, every one of them even when an earlier one failed). Field
// errors become null at their field, propagated to the nearest nullable
// parent, and an entry with "message" and "path" in the errors. A resolver
// that throws is reported as "internal system error" at its field, and the
// fault goes to the standard log.
//
// While it executes, Execute adds up the size of the answer's JSON text
// (the data exactly, errors roughly); once that passes
// Request::max_response_bytes it stops resolving, and the response is one
// error "response too large" with data null, so that a small document cannot
// build an answer of any size.
//
// Thread safety: binding is not synchronised and must be finished before the
// first Execute; Execute itself may run on many threads at once.
#pragma once

#include "graphql/ast.h"
#include "graphql/error.h"
#include "graphql/response.h"
#include "graphql/schema.h"

#include "base/error.h"

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace graphql {

// The error a resolver returns: the field becomes null and this is reported at
// its path.
struct FieldError {
  std::string message;
  boost::json::object extensions;  // e.g. {"code": "FORBIDDEN"}; empty when none
};

class FieldResult;

// How the fields of a record are read: a record is a value a resolver hands
// over as it is (a C++ struct, say) and whose fields are read one at a time
// as they are selected, so that no JSON object of the whole record is built.
struct RecordType {
  // The field `name` of the record `data` (null when it has none). A record
  // inside a record is best given with shared_ptr's aliasing constructor,
  // which keeps `data` alive without a copy.
  FieldResult (*field)(const std::shared_ptr<const void>& data, std::string_view name,
                       const boost::json::storage_ptr& storage);
  // The whole record as JSON: the parent handed to a resolver bound on one of
  // its fields, and the value of a field whose type is not an object type.
  boost::json::value (*json)(const void* data, const boost::json::storage_ptr& storage);
};

struct Record {
  std::shared_ptr<const void> data;
  const RecordType* type = nullptr;
};

// What a resolver gives: a value it owns, a value borrowed from somewhere that
// outlives the execution (FieldResult::Borrow), a record, or an error.
class FieldResult {
 public:
  FieldResult() = default;  // null
  FieldResult(boost::json::value value) : value_(std::move(value)) {}
  FieldResult(boost::json::object value) : value_(std::move(value)) {}
  FieldResult(boost::json::array value) : value_(std::move(value)) {}
  FieldResult(boost::json::string value) : value_(std::move(value)) {}
  FieldResult(std::string_view value) : value_(boost::json::string(value)) {}
  FieldResult(const std::string& value) : value_(boost::json::string(value)) {}
  FieldResult(const char* value) : value_(boost::json::string(value)) {}
  FieldResult(bool value) : value_(value) {}
  FieldResult(int value) : value_(value) {}
  FieldResult(int64_t value) : value_(value) {}
  FieldResult(double value) : value_(value) {}
  FieldResult(std::nullptr_t) {}
  FieldResult(Record record) : record_(std::move(record)) {}
  FieldResult(FieldError error) : error_(std::move(error)), failed_(true) {}
  FieldResult(const base::Error& error) : error_{error.message(), {}}, failed_(true) {}

  static FieldResult Borrow(const boost::json::value& value) {
    FieldResult r;
    r.borrowed_ = &value;
    return r;
  }

  bool ok() const { return !failed_; }
  const FieldError& error() const { return error_; }
  // The value; null for a record.
  const boost::json::value& value() const { return borrowed_ ? *borrowed_ : value_; }
  // The record, when the result is one.
  const Record* record() const { return record_.type ? &record_ : nullptr; }
  // The value, when the result owns it (neither borrowed, a record nor an error).
  boost::json::value* owned_value() { return borrowed_ || record_.type || failed_ ? nullptr : &value_; }

 private:
  boost::json::value value_;
  const boost::json::value* borrowed_ = nullptr;
  Record record_;
  FieldError error_;
  bool failed_ = false;
};

// What a resolver is called with. Every reference is valid for the call only.
struct ResolveParams {
  const boost::json::value& parent;  // the parent value (the root value for root fields)
  const boost::json::object& args;   // coerced arguments, defaults applied
  const std::any& context;           // the request's context
  const FieldDefinition& field;
  const NamedType& parent_type;
  const ast::Field& node;  // the first field node of the selection
  // The arena the answer is built in. A result built there costs no
  // allocation of its own; it lives as long as the answer, so it must not be
  // kept beyond the call.
  const boost::json::storage_ptr& storage;

  // The context as T*, when the request's context holds a T* (nullptr otherwise).
  template <class T>
  T* Context() const {
    auto* p = std::any_cast<T*>(&context);
    return p ? *p : nullptr;
  }
};

using Resolver = std::function<FieldResult(const ResolveParams&)>;
// Names the object type of a value of an interface or union; empty when unknown.
using TypeResolver = std::function<std::string(const boost::json::value& value, const std::any& context)>;
// Runs `task` soon, on any thread. Execute returns after every task it spawned has finished.
using Spawn = std::function<void(std::function<void()> task)>;

inline constexpr std::size_t kDefaultMaxResponseBytes = 8u << 20;
inline constexpr std::string_view kResponseTooLarge = "response too large";

struct Request {
  DocumentPtr document;                            // parsed and validated
  std::string_view operation_name;                 // empty: the document's only operation
  const boost::json::object* variables = nullptr;  // raw values; null means none
  std::any context;                                // handed to every resolver
  Spawn spawn;                                     // optional: runs query root fields concurrently
  const boost::json::value* root_value = nullptr;  // parent of the root fields; null means JSON null
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;  // 0: no limit
};

class Service {
 public:
  explicit Service(SchemaPtr schema);

  const Schema& schema() const { return *schema_; }
  const SchemaPtr& schema_ptr() const { return schema_; }

  // Binds the resolver of `type`.`field`. Fails on an unknown type or field,
  // and for introspection types and meta-fields, whose resolvers are built in.
  base::Status Bind(std::string_view type, std::string_view field, Resolver resolver);
  // Binds how values of the interface or union `type` name their object type.
  base::Status BindTypeResolver(std::string_view type, TypeResolver resolver);

  // Ends the "response too large" error of an operation that selects root
  // field `field` with ": " and `hint` (the way out, such as a paged form).
  void SetTooLargeHint(std::string_view field, std::string hint);

  // "Type.field" of every field of `type` without a resolver (start-up checks).
  std::vector<std::string> UnboundFields(std::string_view type) const;

  // Runs a validated document. Request errors (no such operation, variable
  // values that cannot be coerced) give a response with `failure` set and no
  // data; otherwise `data` is present, null when a non-null root field failed.
  Response Execute(const Request& request) const;

  // Parses, validates and executes `query` in one go (tools and tests; a
  // server caches the parsed and validated document instead).
  Response Run(std::string query, std::string_view operation_name = {},
               const boost::json::object* variables = nullptr, std::any context = {}) const;

 private:
  friend class Executor;
  SchemaPtr schema_;
  std::vector<Resolver> resolvers_;           // by FieldDefinition::index
  std::vector<TypeResolver> type_resolvers_;  // by NamedType::index
  std::vector<uint8_t> introspection_field_;  // by FieldDefinition::index: resolved from introspection data
  std::vector<std::pair<std::string, std::string>> too_large_hints_;  // root field name, hint
};

}  // namespace graphql
