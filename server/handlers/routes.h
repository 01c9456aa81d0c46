// The routes of the server and the page templates.
#pragma once

#include "base/error.h"
#include "http/engine.h"

namespace keyvane::handlers {

// Where the hosted page's files and the templates are, under the working directory.
inline constexpr const char* kAppBuildDir = "app/build";
inline constexpr const char* kTemplatesGlob = "templates/*";

// Registers every route in its order, loading the templates where they
// belong in it: GET "/", POST "/graphql", GET "/verify_email",
// GET "/oauth_login/:oauth_provider", GET "/oauth_callback/:oauth_provider",
// the static files below "/app/build/", the templates, GET "/app". Fails with
// the template engine's message when no template matches or one does not parse.
base::Status RegisterRoutes(http::Engine& engine);

}  // namespace keyvane::handlers
