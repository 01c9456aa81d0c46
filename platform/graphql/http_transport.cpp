#include "graphql/http_transport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/crypto.h"
#include "base/lru_cache.h"
#include "base/utf8.h"
#include "graphql/response.h"
#include "multipart/multipart.h"

namespace graphql {
namespace {

namespace json = boost::json;

// What a cache entry keeps beyond its texts and document: list and index
// nodes, the shared pointer's block.
constexpr std::size_t kCacheEntryOverhead = 160;
constexpr unsigned kMaxJsonDepth = 256;

// What a client asked for, from either transport.
struct GraphQLParams {
  std::string query;
  std::string operation_name;
  json::object variables;
  json::object extensions;
};

// A parsed document and the outcome of validating it, cached by query text.
struct CachedDocument {
  DocumentPtr document;       // null when the text did not parse
  std::vector<Error> errors;  // the syntax error or the validation errors
  Failure failure = Failure::kNone;
};
using CachedDocumentPtr = std::shared_ptr<const CachedDocument>;

// An answer before execution: status and a response of errors with "data" null.
struct Refusal {
  int status;
  Response response;
};

Refusal Refuse(int status, std::string message, std::string_view code = {}) {
  Error error;
  error.message = std::move(message);
  if (!code.empty()) error.extensions["code"] = code;
  Response response;
  response.errors.push_back(std::move(error));
  return {status, std::move(response)};
}

std::string WriteWithNullData(Response response) {
  if (!response.data) response.data = json::value();
  return WriteResponse(response);
}

int StatusOf(const Response& response) {
  for (const auto& e : response.errors) {
    if (e.code() == kParseFailedCode || e.code() == kValidationFailedCode) return 422;
  }
  return 200;
}

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kGraphqlResponseType = "application/graphql-response+json";

// --- decoding ------------------------------------------------------------------

constexpr std::string_view kTooManyFiles = "too many files in one request";

// Counts the values of a document (each scalar, array and object, at any
// depth) without building it, and stops past `left` of them.
class ValueCounter {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit ValueCounter(std::size_t left) : left_(left) {}
  bool too_many() const { return too_many_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code& ec) { return Count(ec); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code& ec) { return Count(ec); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, boost::system::error_code& ec) { return Count(ec); }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, boost::system::error_code& ec) { return Count(ec); }
  bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code& ec) { return Count(ec); }
  bool on_double(double, json::string_view, boost::system::error_code& ec) { return Count(ec); }
  bool on_bool(bool, boost::system::error_code& ec) { return Count(ec); }
  bool on_null(boost::system::error_code& ec) { return Count(ec); }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  bool Count(boost::system::error_code& ec) {
    if (left_ == 0) {
      too_many_ = true;
      ec = json::error::exception;  // any error stops the parser; too_many_ says which
      return false;
    }
    --left_;
    return true;
  }
  std::size_t left_;
  bool too_many_ = false;
};

// Parses `text` with bounded depth and at most `max_values` values (0: no
// bound); more values fail with ErrorCode::kTooLarge. A document takes at
// least two bytes per value past its first, so a text of up to twice the
// bound cannot hold too many and skips the count.
base::Result<json::value> ParseJson(std::string_view text, std::size_t max_values,
                                    json::storage_ptr storage = {}) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  if (max_values > 0 && text.size() / 2 > max_values) {
    json::basic_parser<ValueCounter> counter(options, max_values);
    counter.write_some(false, text.data(), text.size(), ec);
    if (counter.handler().too_many())
      return base::Fail(base::Error("too many values", base::ErrorCode::kTooLarge));
    if (ec) return base::Fail(ec.message());
  }
  json::value value = json::parse(text, ec, std::move(storage), options);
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

std::expected<GraphQLParams, Refusal> DecodeJsonBody(std::string_view body,
                                                     const HttpTransportOptions& limits) {
  if (limits.max_json_body_bytes > 0 && body.size() > limits.max_json_body_bytes)
    return std::unexpected(Refuse(413, "request body too large"));
  // The parsed body lives only until its members are copied out into the
  // parameters (which use the default storage): it is built in a buffer on the
  // stack, and in blocks from the heap beyond it, all freed on return.
  alignas(std::max_align_t) unsigned char buffer[4096];
  json::monotonic_resource arena(buffer, sizeof buffer);
  auto value = ParseJson(body, limits.max_json_values, json::storage_ptr(&arena));
  if (!value)
    return std::unexpected(Refuse(400, "json body could not be decoded: " + value.error().message()));
  auto params = DecodeParams(*value);
  if (!params)
    return std::unexpected(Refuse(400, "json body could not be decoded: " + params.error().message()));
  return std::move(*params);
}

// A request in the URL (GET): the parameters "query" and "operationName" as
// texts, "variables" and "extensions" as JSON texts of objects.
std::expected<GraphQLParams, Refusal> DecodeUrlParams(const http::QueryValues& url,
                                                      const HttpTransportOptions& limits) {
  GraphQLParams params;
  if (auto v = url.Get("query")) params.query = std::move(*v);
  if (auto v = url.Get("operationName")) params.operation_name = std::move(*v);
  for (auto [name, out] :
       {std::pair{"variables", &params.variables}, std::pair{"extensions", &params.extensions}}) {
    auto text = url.Get(name);
    if (!text || text->empty()) continue;
    auto value = ParseJson(*text, limits.max_json_values);
    if (value && value->is_null()) continue;
    if (!value || !value->is_object()) {
      std::string why = value ? "it must be an object" : value.error().message();
      return std::unexpected(
          Refuse(400, "the " + std::string(name) + " parameter could not be decoded: " + why));
    }
    *out = std::move(value->get_object());
  }
  return params;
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

// "operations" holds the request object, "map" names for each file part the
// variables it fills.
std::expected<GraphQLParams, Refusal> DecodeMultipart(const http::Context& c,
                                                      const HttpTransportOptions& limits) {
  if (!c.request().headers.Has("X-Requested-With") && !c.request().headers.Has("X-CSRF-Token")) {
    return std::unexpected(
        Refuse(400, "missing CSRF header: send X-Requested-With or X-CSRF-Token with multipart requests"));
  }
  auto boundary = multipart::BoundaryOf(c.GetHeader("Content-Type"));
  if (!boundary)
    return std::unexpected(Refuse(400, "failed to parse multipart form: " + boundary.error().message()));
  // Besides the files, the parts "operations" and "map".
  auto parts = multipart::Parse(c.Body(), *boundary, limits.max_uploads + 2);
  if (!parts && parts.error().code() == base::ErrorCode::kTooLarge)
    return std::unexpected(Refuse(413, std::string(kTooManyFiles)));
  if (!parts)
    return std::unexpected(Refuse(400, "failed to parse multipart form: " + parts.error().message()));
  // By name, the first part of each.
  std::unordered_map<std::string_view, const multipart::Part*> by_name;
  by_name.reserve(parts->size());
  for (const auto& p : *parts) by_name.try_emplace(p.name, &p);
  auto field = [&](std::string_view name) -> const multipart::Part* {
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
  };
  const multipart::Part* operations = field("operations");
  if (!operations) return std::unexpected(Refuse(400, "operations form field is missing"));
  auto ops_value = ParseJson(operations->body, limits.max_json_values);
  auto params =
      ops_value ? DecodeParams(*ops_value) : base::Result<GraphQLParams>(base::Fail(ops_value.error()));
  if (!params) {
    return std::unexpected(
        Refuse(400, "operations form field could not be decoded: " + params.error().message()));
  }
  const multipart::Part* map = field("map");
  if (!map) return std::unexpected(Refuse(400, "map form field is missing"));
  auto map_value = ParseJson(map->body, limits.max_json_values);
  if (!map_value && map_value.error().code() == base::ErrorCode::kTooLarge)
    return std::unexpected(Refuse(413, std::string(kTooManyFiles)));
  if (!map_value || !map_value->is_object()) {
    return std::unexpected(Refuse(400, "map form field could not be decoded"));
  }
  // Every path is a copy of its file in the variables: their number is bounded,
  // and so are the bytes copied (a file named many times would multiply it).
  std::size_t entries = 0;
  std::size_t copied = 0;
  for (const auto& [key, paths] : map_value->get_object()) {
    entries += paths.is_array() ? std::max<std::size_t>(paths.get_array().size(), 1) : 1;
    if (entries > limits.max_uploads) return std::unexpected(Refuse(413, std::string(kTooManyFiles)));
  }
  for (const auto& [key, paths] : map_value->get_object()) {
    const multipart::Part* file = field(key);
    if (!file) return std::unexpected(Refuse(400, "file " + std::string(key) + " is missing"));
    if (!paths.is_array() || paths.get_array().empty()) {
      return std::unexpected(Refuse(400, "invalid operations paths for key " + std::string(key)));
    }
    // A file fills a String variable, and what a field gives back of it is
    // written into a JSON answer: it must be text.
    if (!base::IsUtf8(file->body)) {
      return std::unexpected(Refuse(400, "file " + std::string(key) + " is not UTF-8 text"));
    }
    copied += file->body.size() * paths.get_array().size();
    if (copied > c.Body().size()) return std::unexpected(Refuse(413, std::string(kTooManyFiles)));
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

// Whether the media type of a Content-Type value (its part before any
// parameters, blanks left out, letter case ignored) is `media` (lower case).
bool MediaTypeIs(std::string_view content_type, std::string_view media) {
  std::size_t matched = 0;
  for (char ch : content_type.substr(0, content_type.find(';'))) {
    if (ch == ' ' || ch == '\t') continue;
    if (matched == media.size() || std::tolower(static_cast<unsigned char>(ch)) != media[matched])
      return false;
    ++matched;
  }
  return matched == media.size();
}

// The weight ("q") an Accept header gives a media type named exactly (not
// through a wildcard), and where in the header it stands; weight -1 when the
// type is not named.
struct Acceptance {
  double q = -1;
  std::size_t position = 0;
};

Acceptance AcceptanceOf(std::string_view accept, std::string_view type) {
  std::size_t position = 0;
  while (!accept.empty()) {
    std::size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    if (MediaTypeIs(range, type)) {
      double q = 1;
      std::size_t semicolon = range.find(';');
      while (semicolon != std::string_view::npos) {
        std::string_view param = range.substr(semicolon + 1);
        semicolon = param.find(';');
        param = param.substr(0, semicolon);
        while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
        if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          q = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
        }
      }
      return {q, position};
    }
    ++position;
  }
  return {};
}

// A client that names application/graphql-response+json, and does not put
// application/json before it, gets that type and the statuses of the GraphQL
// over HTTP specification; every other client gets application/json.
bool PrefersGraphqlResponse(std::string_view accept) {
  if (accept.empty()) return false;
  Acceptance ours = AcceptanceOf(accept, kGraphqlResponseType);
  if (ours.q <= 0) return false;
  Acceptance json = AcceptanceOf(accept, kJsonType);
  return json.q < ours.q || (json.q == ours.q && ours.position < json.position);
}

// --- root fields ----------------------------------------------------------------

// The root fields of an operation: (response key, field name), through
// fragments (validation has bounded their nesting).
void CollectRootFields(const Document& doc, ast::SelectionSet set, int depth,
                       std::vector<std::pair<std::string_view, std::string_view>>& out) {
  if (depth > 32) return;
  for (const ast::Selection* sel : set) {
    switch (sel->kind) {
      case ast::SelectionKind::kField: {
        const auto* f = static_cast<const ast::Field*>(sel);
        out.emplace_back(f->ResponseKey(), f->name);
        break;
      }
      case ast::SelectionKind::kInlineFragment:
        CollectRootFields(doc, static_cast<const ast::InlineFragment*>(sel)->selection_set, depth + 1, out);
        break;
      case ast::SelectionKind::kFragmentSpread:
        if (const auto* frag = doc.FindFragment(static_cast<const ast::FragmentSpread*>(sel)->name)) {
          CollectRootFields(doc, frag->selection_set, depth + 1, out);
        }
        break;
    }
  }
}

// Whether every root field of `set` (through fragments) is one of `allowed`;
// false past a depth that no document reaches in earnest.
bool SelectsOnly(const Document& doc, ast::SelectionSet set, const std::vector<std::string>& allowed,
                 int depth = 0) {
  if (depth > 32) return false;
  for (const ast::Selection* sel : set) {
    switch (sel->kind) {
      case ast::SelectionKind::kField: {
        std::string_view name = static_cast<const ast::Field*>(sel)->name;
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return false;
        break;
      }
      case ast::SelectionKind::kInlineFragment:
        if (!SelectsOnly(doc, static_cast<const ast::InlineFragment*>(sel)->selection_set, allowed,
                         depth + 1))
          return false;
        break;
      case ast::SelectionKind::kFragmentSpread: {
        const auto* frag = doc.FindFragment(static_cast<const ast::FragmentSpread*>(sel)->name);
        if (!frag || !SelectsOnly(doc, frag->selection_set, allowed, depth + 1)) return false;
        break;
      }
    }
  }
  return true;
}

// The operation a request names (or the only one), as execution picks it; nullptr when none.
const ast::OperationDefinition* SelectOperation(const Document& doc, std::string_view name) {
  if (name.empty()) return doc.operations().size() == 1 ? doc.operations().front() : nullptr;
  for (const ast::OperationDefinition* op : doc.operations()) {
    if (op->name == name) return op;
  }
  return nullptr;
}

// A JSON request decoded while it was placed, for Serve to go on with. Kept
// among the request's values by a pointer that fits inside a std::any, under
// a key short enough to be kept inline: neither costs an allocation.
struct Prepared : boost::intrusive_ref_counter<Prepared> {
  GraphQLParams params;
  CachedDocumentPtr document;
  bool inline_run = false;  // runs on the I/O thread
};
using PreparedPtr = boost::intrusive_ptr<Prepared>;
constexpr std::string_view kPreparedSlot = "graphql.prep";

}  // namespace

void ForEachRootField(const ExecutedOperation& op,
                      const std::function<void(std::string_view field, const Error* error)>& fn) {
  const ast::OperationDefinition* definition = nullptr;
  for (const auto* candidate : op.document.operations()) {
    if (op.operation_name.empty() || candidate->name == op.operation_name) {
      definition = candidate;
      break;
    }
  }
  if (!definition) return;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  CollectRootFields(op.document, definition->selection_set, 0, fields);
  std::vector<std::string_view> seen;  // a key selected twice (merged) runs once
  for (const auto& [key, name] : fields) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    const Error* error = nullptr;
    for (const Error& e : op.response.errors) {
      if (!e.path.empty() && e.path[0].is_string() && e.path[0].get_string() == key) {
        error = &e;
        break;
      }
    }
    fn(name, error);
  }
}

struct HttpTransport::Impl {
  Impl(std::shared_ptr<const Service> service, HttpTransportOptions options)
      : service(std::move(service)),
        options(std::move(options)),
        documents(this->options.document_cache_entries, this->options.cache_bytes),
        persisted_queries(this->options.persisted_query_entries, this->options.cache_bytes),
        field_pool(this->options.field_threads > 0 ? this->options.field_threads
                                                   : std::max(4, 2 * http::UsableCores())) {}

  http::Placement PlaceQueriesInline(http::Context& c, InlineQueries which) {
    if (c.request().headers.Has("Upgrade")) return http::Placement::kIoThread;  // refused at once
    const bool get = c.Method() == "GET";
    if (!get && !MediaTypeIs(c.GetHeader("Content-Type"), "application/json")) return http::Placement::kPool;
    auto params = get ? DecodeUrlParams(c.QueryAll(), options) : DecodeJsonBody(c.Body(), options);
    if (!params) return http::Placement::kIoThread;  // refused at once
    if (params->extensions.contains("persistedQuery")) return http::Placement::kPool;
    PreparedPtr prepared(new Prepared);
    prepared->document = FindDocument(params->query);
    prepared->params = std::move(*params);
    auto placement = http::Placement::kIoThread;
    if (prepared->document->failure == Failure::kNone) {
      const ast::OperationDefinition* op =
          SelectOperation(*prepared->document->document, prepared->params.operation_name);
      if (op && op->operation != ast::OperationType::kQuery) placement = http::Placement::kPool;
      if (op && which == InlineQueries::kListedFields &&
          !SelectsOnly(*prepared->document->document, op->selection_set, options.inline_fields)) {
        placement = http::Placement::kPool;
      }
    }
    prepared->inline_run = placement == http::Placement::kIoThread;
    c.Set(std::string(kPreparedSlot), std::move(prepared));
    return placement;
  }

  void Serve(http::Context& c) {
    auto answered = Answer(c);
    int status = answered ? 200 : answered.error().status;
    Response response = answered ? std::move(*answered) : std::move(answered.error().response);
    if (!answered && status == 200) status = StatusOf(response);
    if (status == 0) return;  // already written (no transport)
    RecordErrors(c, response);
    std::string_view type = kJsonType;
    if (PrefersGraphqlResponse(c.GetHeader("Accept"))) {
      // There, a request that did not run is a bad request, and its answer
      // has no "data" at all.
      type = "application/graphql-response+json; charset=utf-8";
      if (status == 422) status = 400;
    } else if (!response.data) {
      response.data = json::value();
    }
    AppendResponse(c.WriteBody(status, type, ResponseSizeHint(response)), response);
  }

  // The request's errors, for the request log: a field error by its path and
  // message (the resolvers' own texts), a transport refusal by its message;
  // a syntax, validation or variable error by its code alone, since its
  // message may quote a value of the request (a password given as a number).
  static void RecordErrors(http::Context& c, const Response& response) {
    for (const Error& e : response.errors) {
      if (!e.path.empty()) {
        std::string path;
        for (const auto& step : e.path) {
          if (!path.empty()) path += '.';
          path += step.is_string() ? std::string(step.get_string()) : json::serialize(step);
        }
        c.AddError(path + ": " + e.message);
      } else {
        std::string_view code = e.code();
        c.AddError(code.empty() ? e.message : std::string(code));
      }
    }
  }

  std::expected<Response, Refusal> Answer(http::Context& c) {
    PreparedPtr prepared;
    if (const auto* p = c.GetAs<PreparedPtr>(kPreparedSlot)) prepared = *p;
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
      doc = FindDocument(params->query);
    }
    if (doc->failure != Failure::kNone) {
      return std::unexpected(Refusal{StatusOf(FailedResponse(doc->failure, doc->errors)),
                                     FailedResponse(doc->failure, doc->errors)});
    }
    // GET changes nothing: a mutation needs a POST, and a GET needs no CSRF
    // header for that reason.
    if (c.Method() == "GET") {
      const ast::OperationDefinition* op = SelectOperation(*doc->document, params->operation_name);
      if (op && op->operation != ast::OperationType::kQuery) {
        c.SetHeader("Allow", "POST");
        return std::unexpected(
            Refuse(405, "a " + std::string(ast::OperationTypeName(op->operation)) + " needs a POST request"));
      }
    }
    // Only a query that parsed and validated is remembered under its hash.
    if (!apq.empty() && params->query.size() <= options.max_cached_query_bytes) {
      persisted_queries.Put(apq, params->query, params->query.size() + kCacheEntryOverhead);
    }
    Request request;
    request.document = doc->document;
    request.operation_name = params->operation_name;
    request.variables = &params->variables;
    if (options.context) request.context = options.context(c);
    // On the I/O thread the root fields run one after another: each is cheap,
    // and a hand-off would cost more than it.
    if (!prepared || !prepared->inline_run) {
      request.spawn = [this](std::function<void()> task) { boost::asio::post(field_pool, std::move(task)); };
    }
    request.max_response_bytes = options.max_response_bytes;
    Response response = service->Execute(request);
    if (options.on_executed && response.failure == Failure::kNone) {
      options.on_executed(ExecutedOperation{*doc->document, params->operation_name, response});
    }
    if (response.failure != Failure::kNone) {
      int status = StatusOf(response);
      return std::unexpected(Refusal{status, std::move(response)});
    }
    return response;
  }

  std::expected<GraphQLParams, Refusal> Decode(http::Context& c) {
    if (c.request().headers.Has("Upgrade")) {
      return std::unexpected(Refuse(400, "websocket connections are not supported"));
    }
    if (c.Method() == "GET") return DecodeUrlParams(c.QueryAll(), options);
    std::string_view content_type = c.GetHeader("Content-Type");
    if (MediaTypeIs(content_type, "application/json")) return DecodeJsonBody(c.Body(), options);
    if (MediaTypeIs(content_type, "multipart/form-data")) return DecodeMultipart(c, options);
    // No transport: answered without a content type.
    Response response = Refuse(400, "transport not supported").response;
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
      auto remembered = persisted_queries.Get(hash);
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
  CachedDocumentPtr FindDocument(const std::string& query) {
    const bool cacheable = query.size() <= options.max_cached_query_bytes;
    if (cacheable) {
      if (auto cached = documents.Get(query)) return *cached;
    }
    auto doc = std::make_shared<CachedDocument>();
    auto parsed = ParseDocument(query, options.parse);
    if (!parsed) {
      doc->failure = Failure::kSyntax;
      doc->errors.push_back(std::move(parsed.error()));
    } else {
      doc->document = *parsed;
      doc->errors = Validate(service->schema(), *doc->document, options.validation);
      if (!doc->errors.empty()) doc->failure = Failure::kValidation;
    }
    if (cacheable && doc->failure == Failure::kNone) {
      documents.Put(query, doc, doc->document->MemoryBytes() + kCacheEntryOverhead);
    }
    return doc;
  }

  std::shared_ptr<const Service> service;
  HttpTransportOptions options;
  base::LruCache<CachedDocumentPtr> documents;
  base::LruCache<std::string> persisted_queries;
  boost::asio::thread_pool field_pool;  // runs the root fields of queries placed on the pool
};

HttpTransport::HttpTransport(std::shared_ptr<const Service> service, HttpTransportOptions options)
    : impl_(std::make_unique<Impl>(std::move(service), std::move(options))) {}

HttpTransport::~HttpTransport() = default;

http::Placement HttpTransport::PlaceQueriesInline(http::Context& c, InlineQueries which) {
  return impl_->PlaceQueriesInline(c, which);
}

void HttpTransport::Serve(http::Context& c) { impl_->Serve(c); }

std::size_t HttpTransport::CachedDocuments() const { return impl_->documents.Size(); }

}  // namespace graphql
