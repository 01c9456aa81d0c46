// POST "/graphql": the GraphQL endpoint, Keyvane's schema and resolvers
// behind the generic GraphQL-over-HTTP transport (graphql/http_transport.h:
// JSON and multipart requests, persisted queries, the document cache, the
// statuses). What is Keyvane's own: the settings that bound it, the one
// password operation per request, the resolvers' request context, the
// per-root-field counts, and KEYVANE_URL taken from the first request's Host
// when it was left empty.
#pragma once

#include "base/error.h"
#include "http/context.h"
#include "http/engine.h"

namespace keyvane::handlers {

// The endpoint's handler with its placer: queries run on the I/O thread when
// every statement stays in this process (SQLite) and sessions are in memory;
// everything else runs on the blocking pool.
struct GraphqlRoute {
  http::Handler handler;
  http::Placer placer;
};
// Builds the executable schema, the document cache (1000 entries) and the
// persisted-query cache (100 entries) once; all requests share them. Fails
// when the compiled-in schema does not build.
base::Result<GraphqlRoute> GraphqlEndpoint();

}  // namespace keyvane::handlers
