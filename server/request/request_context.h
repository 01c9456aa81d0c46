// The bridge from the HTTP request to code that runs inside the GraphQL
// execution. The GraphQL runtime hands every resolver an opaque request
// context (a std::any); RequestContextMiddleware makes that context carry the
// request's http::Context and the time the request is served at;
// RequestContextFromContext and RequestTime take them back out.
//
//   engine.Use(request::RequestContextMiddleware());
//   runtime.Execute(..., request::RequestContextOf(c));           // GraphQL endpoint
//   resolvers::Profile(ctx, request::RequestTime(ctx));           // the binding
//   KV_ASSIGN_OR_RETURN(http::Context* const http,              // in a resolver
//                       request::RequestContextFromContext(ctx));
//   http->GetHeader("Host");
//
// Thread safety: the context belongs to one request; see http::Context for
// work spread over several threads.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/context.h"

namespace keyvane::request {

// What a resolver receives: empty, the http::Context*, or ContextValues (a
// context made by hand, with the http::Context under kRequestContextKey).
using RequestContext = std::any;
// Request-scoped values by key, carried through the GraphQL execution.
using ContextValues = std::map<std::string, std::any, std::less<>>;

// The key of the http::Context in ContextValues. Only this file and its test use it.
inline constexpr std::string_view kRequestContextKey = "keyvane.RequestContextKey";

// Middleware: attaches a request context that carries the http::Context to
// it (the http::Context* itself), reads the clock once for the request's time
// (`clock`, Unix seconds; nullptr: the system clock), and goes on.
using UnixClock = std::int64_t (*)();
http::Handler RequestContextMiddleware(UnixClock clock = nullptr);

// The request context attached to `c` by RequestContextMiddleware; an empty
// one when the middleware did not run.
RequestContext RequestContextOf(const http::Context& c);

// The http::Context carried by `ctx`. Errors: "could not retrieve request
// context" when nothing is stored under the key (or `ctx` holds no
// ContextValues), "request context has wrong type" when something else is.
base::Result<http::Context*> RequestContextFromContext(const RequestContext& ctx);

// The time of the request `ctx` carries, in Unix seconds: the clock as
// RequestContextMiddleware saw it, so that every root field of one request
// works at the same second. A context that carries no such time (made by
// hand, or without the middleware) gives the clock's time at the call.
std::int64_t RequestTime(const RequestContext& ctx);

}  // namespace keyvane::request
