// The GraphQL-over-HTTP transport: the first line of the input is the
// Content-Type value, the rest the POST body. Both transports are reached
// (multipart requests carry the CSRF header), and file maps, persisted-query
// extensions and variables are decoded and substituted as they come. One
// transport serves every input, so persisted queries registered by one input
// are found by another. Each input is served twice: once placed first (as on
// an I/O thread, the request decoded by the placer) and once not (as on the
// pool). The answer's status is 200, 400 or 422 and its body is a JSON object
// with "data"; it is application/json unless the transport was refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "graphql/http_transport.h"
#include "graphql/schema.h"

namespace {

constexpr std::string_view kSchema = R"(
type Query { hello: String echo(text: String, list: [String], n: Int): String fail: String }
type Mutation { set(text: String): String }
)";

graphql::HttpTransport& Transport() {
  static graphql::HttpTransport* transport = [] {
    auto schema = graphql::BuildSchema(kSchema);
    if (!schema) std::abort();
    auto service = std::make_shared<graphql::Service>(*schema);
    // The size of what arrived, not the text: a file's bytes reach a String
    // variable unchecked, and the answer is to stay JSON.
    auto echo = [](const graphql::ResolveParams& p) -> graphql::FieldResult {
      const auto* text = p.args.if_contains("text");
      if (!text || !text->is_string()) return nullptr;
      return std::to_string(text->get_string().size());
    };
    bool bound =
        service->Bind("Query", "hello", [](const auto&) -> graphql::FieldResult { return "world"; }) &&
        service->Bind("Query", "echo", echo) &&
        service->Bind("Query", "fail",
                      [](const auto&) -> graphql::FieldResult {
                        return graphql::FieldError{"failed", {}};
                      }) &&
        service->Bind("Mutation", "set", echo);
    if (!bound) std::abort();
    graphql::HttpTransportOptions options;
    options.document_cache_entries = 64;
    options.persisted_query_entries = 16;
    options.cache_bytes = 256 * 1024;
    options.field_threads = 2;
    options.max_response_bytes = 64 * 1024;
    return new graphql::HttpTransport(service, std::move(options));  // lives as long as the process
  }();
  return *transport;
}

void ServeOnce(std::string_view content_type, std::string_view body, bool place) {
  http::Request request;
  request.method = "POST";
  request.target = request.path = request.raw_path = "/graphql";
  request.headers.Add("Content-Type", content_type);
  request.headers.Add("X-Requested-With", "fuzz");
  request.body = std::string(body);
  http::Context c(std::move(request), nullptr);
  if (place) Transport().PlaceQueriesInline(c);
  Transport().Serve(c);

  const http::Response& response = c.response();
  if (response.status != 200 && response.status != 400 && response.status != 422) std::abort();
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(response.body, ec);
  if (ec || !answer.is_object() || !answer.get_object().contains("data")) std::abort();
  bool json = response.headers.Get("Content-Type") == "application/json";
  if (!json && response.status != 400) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t eol = input.find('\n');
  std::string_view content_type = input.substr(0, eol);
  std::string_view body = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  ServeOnce(content_type, body, true);
  ServeOnce(content_type, body, false);
  return 0;
}
