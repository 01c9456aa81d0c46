// GET "/": the interactive GraphQL explorer, sending its requests to "/graphql";
// and the page the schema points to for its Int64 scalar.
#pragma once

#include "http/context.h"

namespace keyvane::handlers {

// The explorer page (text/html). It needs no settings and no authentication;
// the browser loads the explorer from a public CDN, each file pinned by an
// integrity hash.
http::Handler PlaygroundHandler();

// GET "/docs/scalars/Int64": what the schema's Int64 holds (text/markdown),
// where its @specifiedBy points.
http::Handler Int64DocsHandler();

}  // namespace keyvane::handlers
