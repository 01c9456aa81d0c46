// POST "/graphql": the GraphQL endpoint.
//
// Transports: a JSON request (application/json) or a multipart request of the
// GraphQL multipart request convention (multipart/form-data with the fields
// "operations" and "map"; it must carry X-Requested-With or X-CSRF-Token, as
// a cross-site form could otherwise send it with the user's cookie). Automatic
// persisted queries are supported. Every answer is application/json, with
// "errors" (when there are any) before "data".
//
// Statuses: 400 for transport and body errors, 422 for syntax and validation
// errors (variables included), 200 for everything else, field errors too.
#pragma once

#include "base/error.h"
#include "http/context.h"
#include "http/engine.h"

namespace keyvane::handlers {

// Builds the executable schema, the document cache (1000 entries) and the
// persisted-query cache (100 entries) once; all requests share them. Fails
// when the compiled-in schema does not build.
base::Result<http::Handler> GraphqlHandler();

// The same handler with its placer: queries run on the I/O thread when every
// statement stays in this process (SQLite) and sessions are in memory;
// everything else runs on the blocking pool.
struct GraphqlRoute {
  http::Handler handler;
  http::Placer placer;
};
base::Result<GraphqlRoute> GraphqlEndpoint();

}  // namespace keyvane::handlers
