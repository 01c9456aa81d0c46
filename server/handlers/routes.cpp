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
#include "server/oidc/provider.h"

namespace keyvane::handlers {

base::Status RegisterRoutes(http::Engine& engine) {
  // Each handler joins here, in this order, as it is written. What answers from memory or a
  // local file (pages, templates, static files, the key set, liveness) runs on the I/O thread: a
  // blocking pool busy with a stuck store cannot hold it up.
  const auto local = [](http::Context&) { return http::Placement::kIoThread; };
  const auto get_local = [&](std::string_view path, http::Handler handler) {
    engine.GET(path, std::move(handler));
    engine.Place("GET", path, local);
  };
  get_local("/", PlaygroundHandler());
  get_local("/docs/scalars/Int64", Int64DocsHandler());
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
  engine.Place("GET", "/app/build/*filepath", local);
  engine.Place("HEAD", "/app/build/*filepath", local);
  if (auto loaded = engine.LoadTemplates(kTemplatesGlob); !loaded) return loaded;
  get_local("/app", AppHandler());
  get_local("/app/reset", ResetPageHandler());
  // The public keys of the token signing keys, for APIs that verify our tokens.
  get_local("/.well-known/jwks.json", JwksHandler());
  // The OpenID provider; the hosted page above is its sign-in screen.
  engine.GET("/.well-known/openid-configuration", oidc::DiscoveryHandler());
  engine.GET("/.well-known/oauth-authorization-server", oidc::DiscoveryHandler());
  engine.GET("/oauth2/jwks", oidc::JwksHandler());
  engine.GET("/oauth2/authorize", limits::BrowserLimit(), oidc::AuthorizeHandler());
  engine.POST("/oauth2/consent", limits::BrowserLimit(), oidc::ConsentHandler());
  engine.POST("/oauth2/token", oidc::TokenHandler());
  engine.GET("/oauth2/userinfo", oidc::UserinfoHandler());
  engine.POST("/oauth2/userinfo", oidc::UserinfoHandler());
  engine.POST("/oauth2/introspect", oidc::IntrospectHandler());
  engine.POST("/oauth2/revoke", oidc::RevokeHandler());
  engine.GET("/oauth2/logout", limits::BrowserLimit(), oidc::LogoutHandler());
  engine.POST("/oauth2/logout", limits::BrowserLimit(), oidc::LogoutHandler());
  // For the operator: probes and metrics (the latter only with a token).
  get_local("/healthz", HealthzHandler());
  engine.GET("/readyz", ReadyzHandler());
  if (!constants::METRICS_TOKEN.empty()) engine.GET("/metrics", MetricsHandler(constants::METRICS_TOKEN));
  return {};
}

}  // namespace keyvane::handlers
