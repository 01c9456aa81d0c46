// GraphQL over HTTP: a POST (and GET) endpoint in front of a graphql::Service.
//
//   graphql::HttpTransportOptions options;
//   options.context = [](http::Context& c) -> std::any { return ...; };
//   auto transport = std::make_shared<graphql::HttpTransport>(service, std::move(options));
//   engine.POST("/graphql", [transport](http::Context& c) { transport->Serve(c); });
//   engine.GET("/graphql", [transport](http::Context& c) { transport->Serve(c); });
//
// Transports: a JSON request (application/json) or a multipart request of the
// GraphQL multipart request convention (multipart/form-data with the fields
// "operations" and "map"; it must carry X-Requested-With or X-CSRF-Token, as
// a cross-site form could otherwise send it with the user's cookie). A file
// arrives in the variables it fills as its content (text). A request with an
// Upgrade header is refused (no websocket transport). Automatic persisted
// queries are supported (extensions.persistedQuery, version 1). A GET carries
// the request in its URL ("query", "operationName", and "variables" and
// "extensions" as JSON texts) and runs queries only: another operation gets
// 405 with "Allow: POST". Every answer is application/json, with "errors"
// (when there are any) before "data", and "data" null when nothing ran; a
// request of another media type gets 400 without a content type.
//
// Statuses: 400 for transport and body errors, 413 for a JSON body above its
// bound and for a multipart request with too many files, 422 for syntax and
// validation errors (variables included), 200 for everything else, field
// errors and persisted-query errors too. A client that prefers
// application/graphql-response+json in its Accept header (names it, and not
// application/json before it) gets that media type, and 400 where the others
// get 422.
//
// Documents are parsed and validated once per query text and kept in a cache
// bounded by entries and bytes; the persisted queries likewise. Only a
// document that parsed and validated is kept. The root fields of a query run
// concurrently on the transport's own pool, except when the request was placed
// on the I/O thread (see PlaceQueriesInline). Safe for concurrent use.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/execution.h"
#include "graphql/parser.h"
#include "graphql/validation.h"
#include "http/context.h"
#include "http/engine.h"

namespace graphql {

// An operation that ran (it parsed, validated and executed), for counting.
struct ExecutedOperation {
  const Document& document;
  std::string_view operation_name;  // as requested; empty: the document's only operation
  const Response& response;
};

// Calls `fn(field_name, error)` once per root field of the operation, by
// response key (a key selected twice ran once), through fragments. `error` is
// the first error under that key, nullptr when the field succeeded.
void ForEachRootField(const ExecutedOperation& op,
                      const std::function<void(std::string_view field, const Error* error)>& fn);

struct HttpTransportOptions {
  std::size_t document_cache_entries = 1000;
  std::size_t persisted_query_entries = 100;
  std::size_t cache_bytes = 16u << 20;  // the bound of each cache
  // Neither cache keeps a query above this size: such a query is rare in real
  // use, and a few of them would fill the cache.
  std::size_t max_cached_query_bytes = 64u << 10;
  ParseOptions parse;
  ValidationOptions validation;
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;  // 0: no limit
  // A JSON body above this size is answered 413 "request body too large"
  // (0: no limit); a multipart body has only the HTTP layer's bound.
  std::size_t max_json_body_bytes = 1u << 20;
  // Values (scalars, arrays, objects, at every depth) in a JSON body and in a
  // multipart request's "operations" and "map"; more fail to decode (0: no limit).
  std::size_t max_json_values = 10000;
  // Files and map entries (paths a file fills) of a multipart request; past
  // it, 413 "too many files in one request". So is a map whose copies of its
  // files add up to more than the request's body.
  std::size_t max_uploads = 100;
  int field_threads = 0;  // the root-field pool; 0: 2 per usable core, at least 4
  // The resolvers' context for a request; unset: an empty std::any.
  std::function<std::any(const http::Context&)> context;
  // Called after each executed operation, on the thread that ran it.
  std::function<void(const ExecutedOperation&)> on_executed;
  // Root fields that never block (they need no store): a query selecting only
  // these runs on the I/O thread under InlineQueries::kListedFields.
  std::vector<std::string> inline_fields;
};

// Which queries PlaceQueriesInline puts on the I/O thread.
enum class InlineQueries {
  kAll,           // every query (its resolvers never block)
  kListedFields,  // a query that selects only options.inline_fields
};

class HttpTransport {
 public:
  HttpTransport(std::shared_ptr<const Service> service, HttpTransportOptions options);
  ~HttpTransport();  // joins the root-field pool
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // A placer for when queries cannot block (the caller knows its resolvers):
  // a JSON or GET request holding a query (under kListedFields, one selecting
  // only options.inline_fields) runs on the I/O thread, its root fields one
  // after another; so does a request refused at once (an Upgrade, a body that
  // does not decode). Everything else (other queries under kListedFields,
  // mutations, subscriptions, multipart and persisted-query requests) goes to
  // the pool. The decoded request and its document are left on `c` for Serve.
  http::Placement PlaceQueriesInline(http::Context& c, InlineQueries which = InlineQueries::kAll);

  // Answers the request (see the top).
  void Serve(http::Context& c);

  // Documents in the document cache.
  std::size_t CachedDocuments() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace graphql
