// GET "/": the interactive GraphQL explorer, sending its requests to "/graphql".
#pragma once

#include "http/context.h"

namespace keyvane::handlers {

// The explorer page (text/html). It needs no settings and no authentication;
// the browser loads the explorer from a public CDN, each file pinned by an
// integrity hash.
http::Handler PlaygroundHandler();

}  // namespace keyvane::handlers
