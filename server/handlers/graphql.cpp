#include "server/handlers/graphql.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/lru_cache.h"
#include "graphql/execution.h"
#include "graphql/parser.h"
#include "graphql/response.h"
#include "graphql/validation.h"
#include "multipart/multipart.h"
#include "http/engine.h"
#include "server/constants/constants.h"
#include "server/db/db.h"
#include "server/graph/schema_resolvers.h"
#include "server/session/session.h"
#include "server/telemetry/telemetry.h"
#include "server/utils/request_context.h"

namespace keyvane::handlers {
namespace {

namespace json = boost::json;

constexpr std::size_t kDocumentCacheSize = 1000;
constexpr std::size_t kPersistedQueryCacheSize = 100;
// Neither cache keeps a query above this size: such a query is rare in real
// use, and a few of them would fill the cache.
constexpr std::size_t kMaxCachedQueryBytes = 64 * 1024;
// What a cache entry keeps beyond its texts and document: list and index
// nodes, the shared pointer's block.
constexpr std::size_t kCacheEntryOverhead = 160;
constexpr unsigned kMaxJsonDepth = 256;

// The root fields that hash or compare a password: one per request, so that
// aliases cannot multiply the checks.
const graphql::RootFieldLimit kPasswordFields{{"signup", "login", "resetPassword", "updateProfile"},
                                              1,
                                              "only one password operation is allowed per request"};

// What a client asked for, from either transport.
struct GraphQLParams {
  std::string query;
  std::string operation_name;
  json::object variables;
  json::object extensions;
};

// A parsed document and the outcome of validating it, cached by query text.
struct CachedDocument {
  graphql::DocumentPtr document;       // null when the text did not parse
  std::vector<graphql::Error> errors;  // the syntax error or the validation errors
  graphql::Failure failure = graphql::Failure::kNone;
};
using CachedDocumentPtr = std::shared_ptr<const CachedDocument>;

// An answer before execution: status and a response of errors with "data" null.
struct Refusal {
  int status;
  graphql::Response response;
};

Refusal Refuse(int status, std::string message, std::string_view code = {}) {
  graphql::Error error;
  error.message = std::move(message);
  if (!code.empty()) error.extensions["code"] = code;
  graphql::Response response;
  response.errors.push_back(std::move(error));
  return {status, std::move(response)};
}

std::string WriteWithNullData(graphql::Response response) {
  if (!response.data) response.data = json::value();
  return graphql::WriteResponse(response);
}

// --- decoding ------------------------------------------------------------------

base::Result<json::value> ParseJson(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  json::value value = json::parse(text, ec, json::storage_ptr(), options);
  if (ec) return base::Fail(ec.message());
  return value;
}

// The request object: members "query", "operationName" (texts), "variables",
// "extensions" (objects); null stands for absent, other members are ignored.
base::Result<GraphQLParams> DecodeParams(const json::value& value) {
  if (!value.is_object()) return base::Fail("the body must be a JSON object");
  GraphQLParams params;
  const json::object& o = value.get_object();
  auto text = [&](std::string_view name, std::string& out) -> base::Status {
    const json::value* v = o.if_contains(name);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return base::Fail("\"" + std::string(name) + "\" must be a string");
    out = std::string(v->get_string());
    return {};
  };
  auto object = [&](std::string_view name, json::object& out) -> base::Status {
    const json::value* v = o.if_contains(name);
    if (!v || v->is_null()) return {};
    if (!v->is_object()) return base::Fail("\"" + std::string(name) + "\" must be an object");
    out = v->get_object();
    return {};
  };
  if (auto s = text("query", params.query); !s) return base::Fail(s.error());
  if (auto s = text("operationName", params.operation_name); !s) return base::Fail(s.error());
  if (auto s = object("variables", params.variables); !s) return base::Fail(s.error());
  if (auto s = object("extensions", params.extensions); !s) return base::Fail(s.error());
  return params;
}

std::expected<GraphQLParams, Refusal> DecodeJsonBody(std::string_view body) {
  auto value = ParseJson(body);
  if (!value)
    return std::unexpected(Refuse(400, "json body could not be decoded: " + value.error().message()));
  auto params = DecodeParams(*value);
  if (!params)
    return std::unexpected(Refuse(400, "json body could not be decoded: " + params.error().message()));
  return std::move(*params);
}

// Puts `file` into the variables at a path such as "variables.files.0".
base::Status Substitute(GraphQLParams& params, std::string_view path, const json::value& file) {
  constexpr std::string_view kPrefix = "variables.";
  if (path.substr(0, kPrefix.size()) != kPrefix)
    return base::Fail("invalid operations path " + std::string(path));
  path.remove_prefix(kPrefix.size());
  json::value root(std::move(params.variables));
  json::value* at = &root;
  while (true) {
    size_t dot = path.find('.');
    std::string_view key = path.substr(0, dot);
    if (key.empty()) return base::Fail("invalid operations path");
    json::value* next = nullptr;
    if (at->is_object()) {
      next = at->get_object().if_contains(key);
    } else if (at->is_array()) {
      size_t index = 0;
      bool digits = std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits && key.size() < 10) index = std::stoul(std::string(key));
      if (digits && key.size() < 10 && index < at->get_array().size()) next = &at->get_array()[index];
    }
    if (!next) {
      params.variables = std::move(root.get_object());
      return base::Fail("invalid operations path for a file: " + std::string(key));
    }
    at = next;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  *at = file;
  params.variables = std::move(root.get_object());
  return {};
}

// The GraphQL multipart request convention: "operations" holds the request
// object, "map" names for each file part the variables it fills. A file
// arrives in its variable as its content (text).
std::expected<GraphQLParams, Refusal> DecodeMultipart(const http::Context& c) {
  if (!c.request().headers.Has("X-Requested-With") && !c.request().headers.Has("X-CSRF-Token")) {
    return std::unexpected(
        Refuse(400, "missing CSRF header: send X-Requested-With or X-CSRF-Token with multipart requests"));
  }
  auto boundary = multipart::BoundaryOf(c.GetHeader("Content-Type"));
  if (!boundary)
    return std::unexpected(Refuse(400, "failed to parse multipart form: " + boundary.error().message()));
  auto parts = multipart::Parse(c.Body(), *boundary);
  if (!parts)
    return std::unexpected(Refuse(400, "failed to parse multipart form: " + parts.error().message()));
  auto field = [&](std::string_view name) -> const multipart::Part* {
    for (const auto& p : *parts) {
      if (p.name == name) return &p;
    }
    return nullptr;
  };
  const multipart::Part* operations = field("operations");
  if (!operations) return std::unexpected(Refuse(400, "operations form field is missing"));
  auto ops_value = ParseJson(operations->body);
  auto params =
      ops_value ? DecodeParams(*ops_value) : base::Result<GraphQLParams>(base::Fail(ops_value.error()));
  if (!params) {
    return std::unexpected(
        Refuse(400, "operations form field could not be decoded: " + params.error().message()));
  }
  const multipart::Part* map = field("map");
  if (!map) return std::unexpected(Refuse(400, "map form field is missing"));
  auto map_value = ParseJson(map->body);
  if (!map_value || !map_value->is_object()) {
    return std::unexpected(Refuse(400, "map form field could not be decoded"));
  }
  for (const auto& [key, paths] : map_value->get_object()) {
    const multipart::Part* file = field(key);
    if (!file) return std::unexpected(Refuse(400, "file " + std::string(key) + " is missing"));
    if (!paths.is_array() || paths.get_array().empty()) {
      return std::unexpected(Refuse(400, "invalid operations paths for key " + std::string(key)));
    }
    json::value content = json::string(file->body);
    for (const auto& path : paths.get_array()) {
      if (!path.is_string())
        return std::unexpected(Refuse(400, "invalid operations paths for key " + std::string(key)));
      if (auto s = Substitute(*params, path.get_string(), content); !s) {
        return std::unexpected(Refuse(400, s.error().message()));
      }
    }
  }
  return std::move(*params);
}

// --- metrics --------------------------------------------------------------------

// The root fields of the operation that ran: (response key, field name),
// through fragments (validation has bounded their nesting).
void CollectRootFields(const graphql::Document& doc, graphql::ast::SelectionSet set, int depth,
                       std::vector<std::pair<std::string_view, std::string_view>>& out) {
  if (depth > 32) return;
  for (const graphql::ast::Selection* sel : set) {
    switch (sel->kind) {
      case graphql::ast::SelectionKind::kField: {
        const auto* f = static_cast<const graphql::ast::Field*>(sel);
        out.emplace_back(f->ResponseKey(), f->name);
        break;
      }
      case graphql::ast::SelectionKind::kInlineFragment:
        CollectRootFields(doc, static_cast<const graphql::ast::InlineFragment*>(sel)->selection_set,
                          depth + 1, out);
        break;
      case graphql::ast::SelectionKind::kFragmentSpread:
        if (const auto* frag =
                doc.FindFragment(static_cast<const graphql::ast::FragmentSpread*>(sel)->name)) {
          CollectRootFields(doc, frag->selection_set, depth + 1, out);
        }
        break;
    }
  }
}

// One count per root field of an executed operation: "rate_limited" when its
// error says so, "error" for any other error under its key, else "ok".
void CountOperation(const graphql::Document& doc, std::string_view operation_name,
                    const graphql::Response& response) {
  const graphql::ast::OperationDefinition* op = nullptr;
  for (const auto* candidate : doc.operations()) {
    if (operation_name.empty() || candidate->name == operation_name) {
      op = candidate;
      break;
    }
  }
  if (!op) return;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  CollectRootFields(doc, op->selection_set, 0, fields);
  std::vector<std::string_view> counted;  // a key selected twice (merged) runs once
  for (const auto& [key, name] : fields) {
    if (std::find(counted.begin(), counted.end(), key) != counted.end()) continue;
    counted.push_back(key);
    std::string_view outcome = "ok";
    for (const graphql::Error& e : response.errors) {
      if (e.path.empty() || !e.path[0].is_string() || e.path[0].get_string() != key) continue;
      outcome = e.code() == "RATE_LIMITED" ? "rate_limited" : "error";
      break;
    }
    telemetry::GraphqlOperation(name, outcome);
  }
}

// --- the endpoint ---------------------------------------------------------------

// The media type of a Content-Type value: lower case, without blanks and parameters.
std::string MediaType(std::string_view content_type) {
  std::string media(content_type.substr(0, content_type.find(';')));
  media.erase(std::remove_if(media.begin(), media.end(), [](char ch) { return ch == ' ' || ch == '\t'; }),
              media.end());
  std::transform(media.begin(), media.end(), media.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  return media;
}

bool IsJson(std::string_view content_type) { return MediaType(content_type) == "application/json"; }

// The operation a request names (or the only one), as execution picks it; nullptr when none.
const graphql::ast::OperationDefinition* SelectOperation(const graphql::Document& doc,
                                                         std::string_view name) {
  if (name.empty()) return doc.operations().size() == 1 ? doc.operations().front() : nullptr;
  for (const graphql::ast::OperationDefinition* op : doc.operations()) {
    if (op->name == name) return op;
  }
  return nullptr;
}

// A JSON request decoded while it was placed, for the handler to go on with.
struct Prepared {
  GraphQLParams params;
  CachedDocumentPtr document;
  bool inline_run = false;  // runs on the I/O thread
};
constexpr std::string_view kPreparedSlot = "graphql.prepared";

class Endpoint {
 public:
  explicit Endpoint(std::shared_ptr<const graphql::Service> service)
      : service_(std::move(service)),
        documents_(kDocumentCacheSize, static_cast<std::size_t>(constants::GRAPHQL_CACHE_BYTES)),
        persisted_queries_(kPersistedQueryCacheSize,
                           static_cast<std::size_t>(constants::GRAPHQL_CACHE_BYTES)),
        field_pool_(std::max(4, 2 * http::UsableCores())) {
    parse_options_.max_tokens = static_cast<size_t>(constants::GRAPHQL_MAX_TOKENS);
    validation_options_.max_selections = static_cast<size_t>(constants::GRAPHQL_MAX_SELECTIONS);
    validation_options_.root_field_limits.push_back(kPasswordFields);
  }

  // Queries run on the I/O thread when nothing they do can block: every
  // statement goes to SQLite in this process and sessions are in memory.
  // Everything else (mutations: password hashing, writes, mail) goes to the
  // blocking pool. The decoded request and its document are left for Serve.
  http::Placement Place(http::Context& c) {
    if (!db::Mgr || !db::Mgr->StatementsStayLocal() || session::SessionStoreObj.redis_store) {
      return http::Placement::kPool;
    }
    if (c.request().headers.Has("Upgrade")) return http::Placement::kIoThread;  // refused at once
    if (!IsJson(c.GetHeader("Content-Type"))) return http::Placement::kPool;
    auto params = DecodeJsonBody(c.Body());
    if (!params) return http::Placement::kIoThread;  // refused at once
    if (params->extensions.contains("persistedQuery")) return http::Placement::kPool;
    auto prepared = std::make_shared<Prepared>();
    prepared->document = Document(params->query);
    prepared->params = std::move(*params);
    auto placement = http::Placement::kIoThread;
    if (prepared->document->failure == graphql::Failure::kNone) {
      const graphql::ast::OperationDefinition* op =
          SelectOperation(*prepared->document->document, prepared->params.operation_name);
      if (op && op->operation != graphql::ast::OperationType::kQuery) placement = http::Placement::kPool;
    }
    prepared->inline_run = placement == http::Placement::kIoThread;
    c.Set(std::string(kPreparedSlot), std::move(prepared));
    return placement;
  }

  void Serve(http::Context& c) {
    if (constants::KeyvaneURL().empty()) {
      constants::FillKeyvaneURLOnce("https://" + std::string(c.GetHeader("Host")));
    }
    auto answered = Answer(c);
    int status = answered ? 200 : answered.error().status;
    graphql::Response response = answered ? std::move(*answered) : std::move(answered.error().response);
    if (!answered && status == 200) status = StatusOf(response);
    if (status == 0) return;  // already written (no transport)
    c.Data(status, "application/json", WriteWithNullData(std::move(response)));
  }

 private:
  static int StatusOf(const graphql::Response& response) {
    for (const auto& e : response.errors) {
      if (e.code() == graphql::kParseFailedCode || e.code() == graphql::kValidationFailedCode) return 422;
    }
    return 200;
  }

  std::expected<graphql::Response, Refusal> Answer(http::Context& c) {
    std::shared_ptr<Prepared> prepared;
    if (const auto* p = c.GetAs<std::shared_ptr<Prepared>>(kPreparedSlot)) prepared = *p;
    std::expected<GraphQLParams, Refusal> decoded;
    GraphQLParams* params = nullptr;
    CachedDocumentPtr doc;
    std::string apq;  // the hash a query is to be remembered under, when it came with one
    if (prepared) {   // decoded while it was placed (it came without a persisted-query hash)
      params = &prepared->params;
      doc = prepared->document;
    } else {
      decoded = Decode(c);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      params = &*decoded;
      auto applied = ApplyPersistedQuery(*params);
      if (!applied) return std::unexpected(std::move(applied.error()));
      apq = std::move(*applied);
      doc = Document(params->query);
    }
    if (doc->failure != graphql::Failure::kNone) {
      return std::unexpected(Refusal{StatusOf(graphql::FailedResponse(doc->failure, doc->errors)),
                                     graphql::FailedResponse(doc->failure, doc->errors)});
    }
    // Only a query that parsed and validated is remembered under its hash.
    if (!apq.empty() && params->query.size() <= kMaxCachedQueryBytes) {
      persisted_queries_.Put(apq, params->query, params->query.size() + kCacheEntryOverhead);
    }
    graphql::Request request;
    request.document = doc->document;
    request.operation_name = params->operation_name;
    request.variables = &params->variables;
    request.context = utils::RequestContextOf(c);
    // On the I/O thread the root fields run one after another: each is cheap,
    // and a hand-off would cost more than it.
    if (!prepared || !prepared->inline_run) {
      request.spawn = [this](std::function<void()> task) { boost::asio::post(field_pool_, std::move(task)); };
    }
    request.max_response_bytes = static_cast<size_t>(constants::GRAPHQL_MAX_RESPONSE_BYTES);
    graphql::Response response = service_->Execute(request);
    if (telemetry::Enabled() && response.failure == graphql::Failure::kNone) {
      CountOperation(*doc->document, params->operation_name, response);
    }
    if (response.failure != graphql::Failure::kNone) {
      int status = StatusOf(response);
      return std::unexpected(Refusal{status, std::move(response)});
    }
    return response;
  }

  std::expected<GraphQLParams, Refusal> Decode(http::Context& c) {
    if (c.request().headers.Has("Upgrade")) {
      return std::unexpected(Refuse(400, "websocket connections are not supported"));
    }
    std::string media = MediaType(c.GetHeader("Content-Type"));
    if (media == "application/json") return DecodeJsonBody(c.Body());
    if (media == "multipart/form-data") return DecodeMultipart(c);
    // No transport: answered without a content type.
    graphql::Response response = Refuse(400, "transport not supported").response;
    c.response().status = 400;
    c.response().body = WriteWithNullData(std::move(response));
    c.MarkWritten();
    return std::unexpected(Refusal{0, {}});
  }

  // Automatic persisted queries: a query sent with its SHA-256 is remembered,
  // so that later requests may send the hash alone. Gives the hash to
  // remember the query under once it has validated (empty when none).
  std::expected<std::string, Refusal> ApplyPersistedQuery(GraphQLParams& params) {
    const json::value* ext = params.extensions.if_contains("persistedQuery");
    if (!ext || ext->is_null()) return std::string();  // null stands for absent, as in the request object
    if (!ext->is_object()) return std::unexpected(Refuse(200, "invalid APQ extension data"));
    const json::object& pq = ext->get_object();
    std::string hash;
    int64_t version = 0;
    if (const json::value* h = pq.if_contains("sha256Hash"); h && !h->is_null()) {
      if (!h->is_string()) return std::unexpected(Refuse(200, "invalid APQ extension data"));
      hash = std::string(h->get_string());
    }
    if (const json::value* v = pq.if_contains("version"); v && !v->is_null()) {
      if (v->is_int64()) {
        version = v->get_int64();
      } else if (v->is_uint64()) {
        version = -1;
      } else if (v->is_double() &&
                 v->get_double() == static_cast<double>(static_cast<int64_t>(v->get_double()))) {
        version = static_cast<int64_t>(v->get_double());
      } else {
        return std::unexpected(Refuse(200, "invalid APQ extension data"));
      }
    }
    if (version != 1) return std::unexpected(Refuse(200, "unsupported APQ version"));
    if (params.query.empty()) {
      auto remembered = persisted_queries_.Get(hash);
      if (!remembered)
        return std::unexpected(Refuse(200, "PersistedQueryNotFound", "PERSISTED_QUERY_NOT_FOUND"));
      params.query = std::move(*remembered);
      return std::string();
    }
    if (base::Sha256Hex(params.query) != hash) {
      return std::unexpected(Refuse(200, "provided APQ hash does not match query"));
    }
    return hash;
  }

  // The parsed and validated document of `query`. Only documents that
  // parsed and validated are kept, counted by their text (the key) and what
  // the document holds.
  CachedDocumentPtr Document(const std::string& query) {
    const bool cacheable = query.size() <= kMaxCachedQueryBytes;
    if (cacheable) {
      if (auto cached = documents_.Get(query)) return *cached;
    }
    auto doc = std::make_shared<CachedDocument>();
    auto parsed = graphql::ParseDocument(query, parse_options_);
    if (!parsed) {
      doc->failure = graphql::Failure::kSyntax;
      doc->errors.push_back(std::move(parsed.error()));
    } else {
      doc->document = *parsed;
      doc->errors = graphql::Validate(service_->schema(), *doc->document, validation_options_);
      if (!doc->errors.empty()) doc->failure = graphql::Failure::kValidation;
    }
    if (cacheable && doc->failure == graphql::Failure::kNone) {
      documents_.Put(query, doc, doc->document->MemoryBytes() + kCacheEntryOverhead);
    }
    return doc;
  }

  std::shared_ptr<const graphql::Service> service_;
  graphql::ParseOptions parse_options_;
  graphql::ValidationOptions validation_options_;
  base::LruCache<CachedDocumentPtr> documents_;
  base::LruCache<std::string> persisted_queries_;
  boost::asio::thread_pool field_pool_;  // runs the root fields of queries
};

}  // namespace

base::Result<GraphqlRoute> GraphqlEndpoint() {
  static graph::Resolver root;
  auto service = graph::NewExecutableSchema(root);
  if (!service) return base::Fail(service.error());
  auto endpoint = std::make_shared<Endpoint>(*service);
  return GraphqlRoute{
      .handler = [endpoint](http::Context& c) { endpoint->Serve(c); },
      .placer = [endpoint](http::Context& c) { return endpoint->Place(c); },
  };
}

base::Result<http::Handler> GraphqlHandler() {
  auto route = GraphqlEndpoint();
  if (!route) return base::Fail(route.error());
  return std::move(route->handler);
}

}  // namespace keyvane::handlers
