// The bridge from the HTTP request to code that runs inside the GraphQL
// execution. The GraphQL runtime hands every resolver an opaque request
// context (a std::any); RequestContextMiddleware makes that context carry the
// request's http::Context, and RequestContextFromContext takes it back out.
//
//   engine.Use(request::RequestContextMiddleware());
//   runtime.Execute(..., request::RequestContextOf(c));           // GraphQL endpoint
//   auto gc = request::RequestContextFromContext(ctx);             // in a resolver
//   if (!gc) return base::Fail(gc.error());
//   (*gc)->GetHeader("Host");
//
// Thread safety: the context belongs to one request; see http::Context for
// work spread over several threads.
#pragma once

#include <any>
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
// it (the http::Context* itself), and goes on.
http::Handler RequestContextMiddleware();

// The request context attached to `c` by RequestContextMiddleware; an empty
// one when the middleware did not run.
RequestContext RequestContextOf(const http::Context& c);

// The http::Context carried by `ctx`. Errors: "could not retrieve request
// context" when nothing is stored under the key (or `ctx` holds no
// ContextValues), "request context has wrong type" when something else is.
base::Result<http::Context*> RequestContextFromContext(const RequestContext& ctx);

}  // namespace keyvane::request
