#include "server/handlers/routes.h"

#include "server/handlers/app.h"
#include "server/handlers/graphql.h"
#include "server/handlers/oauth_callback.h"
#include "server/handlers/oauth_login.h"
#include "server/handlers/playground.h"
#include "server/handlers/verify_email.h"

namespace keyvane::handlers {

base::Status RegisterRoutes(http::Engine& engine) {
  // Each handler joins here, in this order, as it is written:
  engine.GET("/", PlaygroundHandler());
  auto graphql = GraphqlHandler();
  if (!graphql) return base::Fail(graphql.error());
  engine.POST("/graphql", std::move(*graphql));
  engine.GET("/verify_email", VerifyEmailHandler());
  engine.GET("/oauth_login/:oauth_provider", OAuthLoginHandler());
  engine.GET("/oauth_callback/:oauth_provider", OAuthCallbackHandler());
  engine.Static("/app/build", kAppBuildDir);
  if (auto loaded = engine.LoadTemplates(kTemplatesGlob); !loaded) return loaded;
  engine.GET("/app", AppHandler());
  return {};
}

}  // namespace keyvane::handlers
