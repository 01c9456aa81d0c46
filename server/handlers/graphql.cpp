#include "server/handlers/graphql.h"

#include <memory>
#include <string>

#include "graphql/http_transport.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/graph/binding/binding.h"
#include "server/session/session.h"
#include "server/telemetry/telemetry.h"
#include "server/request/request_context.h"

namespace keyvane::handlers {
namespace {

// The root fields that hash or compare a password: one per request, so that
// aliases cannot multiply the checks.
const graphql::RootFieldLimit kPasswordFields{
    {"signup", "login", "resetPassword", "updateProfile", "adminCreateUser", "deleteAccount", "enrollTotp",
     "disableTotp"},
    1,
    std::string(messages::kOnePasswordOperation)};

// One count per root field of an executed operation: "rate_limited" when its
// error says so, "error" for any other error under its key, else "ok".
void CountOperation(const graphql::ExecutedOperation& op) {
  if (!telemetry::Enabled()) return;
  graphql::ForEachRootField(op, [](std::string_view field, const graphql::Error* error) {
    std::string_view outcome = !error ? "ok" : error->code() == "RATE_LIMITED" ? "rate_limited" : "error";
    telemetry::GraphqlOperation(field, outcome);
  });
}

graphql::HttpTransportOptions TransportOptions() {
  graphql::HttpTransportOptions options;
  options.cache_bytes = static_cast<std::size_t>(constants::GRAPHQL_CACHE_BYTES);
  options.parse.max_tokens = static_cast<std::size_t>(constants::GRAPHQL_MAX_TOKENS);
  options.validation.max_selections = static_cast<std::size_t>(constants::GRAPHQL_MAX_SELECTIONS);
  options.validation.root_field_limits.push_back(kPasswordFields);
  options.max_response_bytes = static_cast<std::size_t>(constants::GRAPHQL_MAX_RESPONSE_BYTES);
  options.max_json_body_bytes = static_cast<std::size_t>(constants::GRAPHQL_MAX_BODY_BYTES);
  options.max_uploads = static_cast<std::size_t>(constants::GRAPHQL_MAX_UPLOADS);
  options.context = [](const http::Context& c) -> std::any { return request::RequestContextOf(c); };
  options.on_executed = CountOperation;
  // What reads only the settings and the schema: it never waits on a store.
  options.inline_fields = {"meta", "__typename", "__schema", "__type"};
  return options;
}

// Queries cannot block when every statement goes to SQLite in this process
// and sessions are in memory: they then run on the I/O thread. With a
// database server or Redis, only the queries that need no store do (so that a
// stuck store, which holds every pool thread, cannot stall them). Everything
// else (mutations: password hashing, writes, mail) goes to the blocking pool.
http::Placement Place(graphql::HttpTransport& transport, http::Context& c) {
  const bool local = db::Mgr && db::Mgr->StatementsStayLocal() && !session::SessionStoreObj.redis_store;
  return transport.PlaceQueriesInline(
      c, local ? graphql::InlineQueries::kAll : graphql::InlineQueries::kListedFields);
}

void Serve(graphql::HttpTransport& transport, http::Context& c) {
  if (!constants::KeyvaneURLIsSet()) {
    constants::FillKeyvaneURLOnce("https://" + std::string(c.GetHeader("Host")));
  }
  // A request's operations share one statement deadline (see db::RequestBudget).
  db::RequestBudget budget{std::chrono::seconds(constants::DATABASE_STATEMENT_TIMEOUT_SECONDS)};
  transport.Serve(c);
}

}  // namespace

base::Result<GraphqlRoute> GraphqlEndpoint() {
  auto service = graph::binding::NewExecutableSchema();
  if (!service) return base::Fail(service.error());
  auto transport = std::make_shared<graphql::HttpTransport>(*service, TransportOptions());
  return GraphqlRoute{
      .handler = [transport](http::Context& c) { Serve(*transport, c); },
      .placer = [transport](http::Context& c) { return Place(*transport, c); },
  };
}

}  // namespace keyvane::handlers
