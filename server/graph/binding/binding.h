// The binding of the schema (server/graph/schema.graphqls, compiled in) to the
// GraphQL runtime. Each root field is bound straight to the function that
// answers it (resolvers::BindRootFields, server/resolvers/resolvers.h); the
// fields of every other type are read from the model records through their
// tables (tables.h).
//
// At start-up, NewExecutableSchema checks that the schema and the binding name
// the same fields: every field of every object and input type of the schema
// has a binding, and every binding names a field of the schema. Otherwise the
// server refuses to start, and the error names each field ("schema field
// User.foo has no binding", "binding User.foo names no schema field").
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "graphql/execution.h"
#include "server/graph/binding/record.h"
#include "server/graph/binding/tables.h"
#include "server/request/request_context.h"

namespace keyvane::graph::binding {

using RequestContext = std::any;

// A root field ("Query" or "Mutation" and its name) and its resolver.
struct RootField {
  std::string_view type;
  std::string_view name;
  graphql::Resolver resolve;
};

// An error as the entry of "errors" at its field: a refusal by a limit says so
// and when to come back, work refused for load carries the code "BUSY", and a
// fault inside the server says only that (its detail was logged where it happened).
graphql::FieldError ToFieldError(const base::Error& error);

// The `params` argument of a root field (empty when there is none).
const json::object& Params(const graphql::ResolveParams& p);

namespace detail {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};
}  // namespace detail

// A resolver's result as its field's answer: a record is handed over as it is,
// anything else (lists, text) as JSON built in the answer's storage.
template <class R>
graphql::FieldResult Answer(R&& result, const json::storage_ptr& sp) {
  using T = std::remove_cvref_t<R>;
  if constexpr (detail::IsResult<T>::value) {
    if (!result) return ToFieldError(result.error());
    return Answer(std::move(*result), sp);
  } else if constexpr (Object<T>) {
    return graphql::Record{std::make_shared<const T>(std::forward<R>(result)), &kRecordType<T>};
  } else {
    return JsonOf(result, sp);
  }
}

// The resolver of a root field answered by `answer`, which takes the request
// context and, for a field with `params`, the input record read from it.
template <class R>
graphql::Resolver Resolve(R (*answer)(const RequestContext&)) {
  return [answer](const graphql::ResolveParams& p) { return Answer(answer(p.context), p.storage); };
}
template <class R, Input In>
graphql::Resolver Resolve(R (*answer)(const RequestContext&, const In&)) {
  return [answer](const graphql::ResolveParams& p) {
    return Answer(answer(p.context, FromJson<In>(Params(p))), p.storage);
  };
}
// The same for a resolver that also takes the time: the request's, read once
// when the request began (request::RequestTime), so every root field of one
// request works at the same second.
template <class R>
graphql::Resolver Resolve(R (*answer)(const RequestContext&, std::int64_t)) {
  return [answer](const graphql::ResolveParams& p) {
    return Answer(answer(p.context, request::RequestTime(p.context)), p.storage);
  };
}
template <class R, Input In>
graphql::Resolver Resolve(R (*answer)(const RequestContext&, const In&, std::int64_t)) {
  return [answer](const graphql::ResolveParams& p) {
    return Answer(answer(p.context, FromJson<In>(Params(p)), request::RequestTime(p.context)), p.storage);
  };
}

// Every root field bound to its function in server/resolvers. Tests and the
// fuzz target replace the resolve of the fields they answer themselves.
std::vector<RootField> RootFields();

// Builds the service of `schema_text` with `roots` and the tables, and runs the
// start-up check. Fails with the schema's errors, or with every field that the
// check finds unbound or unknown.
base::Result<std::shared_ptr<const graphql::Service>> BuildService(std::string_view schema_text,
                                                                   std::vector<RootField> roots);

// The service of the compiled-in schema, bound to `roots`.
base::Result<std::shared_ptr<const graphql::Service>> NewExecutableSchema(
    std::vector<RootField> roots = RootFields());

}  // namespace keyvane::graph::binding
