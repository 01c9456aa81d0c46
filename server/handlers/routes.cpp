#include "server/handlers/routes.h"

namespace keyvane::handlers {

base::Status RegisterRoutes(http::Engine& engine) {
  // Each handler joins here, in this order, as it is written:
  //   engine.GET("/", PlaygroundHandler());
  //   engine.POST("/graphql", GraphqlHandler());
  //   engine.GET("/verify_email", VerifyEmailHandler());
  //   engine.GET("/oauth_login/:oauth_provider", OAuthLoginHandler());
  //   engine.GET("/oauth_callback/:oauth_provider", OAuthCallbackHandler());
  engine.Static("/app/build", kAppBuildDir);
  if (auto loaded = engine.LoadTemplates(kTemplatesGlob); !loaded) return loaded;
  //   engine.GET("/app", AppHandler());
  return {};
}

}  // namespace keyvane::handlers
