#include "server/handlers/routes.h"

#include "server/handlers/app.h"
#include "server/handlers/graphql.h"
#include "server/handlers/health.h"
#include "server/handlers/jwks.h"
#include "server/handlers/oauth_callback.h"
#include "server/handlers/oauth_login.h"
#include "server/handlers/playground.h"
#include "server/handlers/verify_email.h"
#include "server/constants/constants.h"
#include "server/limits/limits.h"

namespace keyvane::handlers {

base::Status RegisterRoutes(http::Engine& engine) {
  // Each handler joins here, in this order, as it is written:
  engine.GET("/", PlaygroundHandler());
  engine.GET("/docs/scalars/Int64", Int64DocsHandler());
  auto graphql = GraphqlEndpoint();
  if (!graphql) return base::Fail(graphql.error());
  // Queries also over GET (GraphQL over HTTP), as some clients send them.
  engine.GET("/graphql", graphql->handler);
  engine.Place("GET", "/graphql", graphql->placer);
  engine.POST("/graphql", std::move(graphql->handler));
  engine.Place("POST", "/graphql", std::move(graphql->placer));
  engine.GET("/verify_email", limits::BrowserLimit(), VerifyEmailHandler());
  engine.GET("/oauth_login/:oauth_provider", limits::BrowserLimit(), OAuthLoginHandler());
  engine.GET("/oauth_callback/:oauth_provider", limits::BrowserLimit(), OAuthCallbackHandler());
  engine.Static("/app/build", kAppBuildDir);
  if (auto loaded = engine.LoadTemplates(kTemplatesGlob); !loaded) return loaded;
  engine.GET("/app", AppHandler());
  engine.GET("/app/reset", ResetPageHandler());
  // Answers from memory, on the I/O thread: a blocking pool busy with a stuck store cannot hold them.
  const auto in_memory = [](http::Context&) { return http::Placement::kIoThread; };
  // The public keys of the token signing keys, for APIs that verify our tokens.
  engine.GET("/.well-known/jwks.json", JwksHandler());
  engine.Place("GET", "/.well-known/jwks.json", in_memory);
  // For the operator: probes and metrics (the latter only with a token).
  engine.GET("/healthz", HealthzHandler());
  engine.Place("GET", "/healthz", in_memory);
  engine.GET("/readyz", ReadyzHandler());
  if (!constants::METRICS_TOKEN.empty()) engine.GET("/metrics", MetricsHandler(constants::METRICS_TOKEN));
  return {};
}

}  // namespace keyvane::handlers
