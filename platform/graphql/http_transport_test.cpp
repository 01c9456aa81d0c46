/*
 * Drives the GraphQL HTTP endpoint in-process with hand-built requests and checks status, body and
 * media type, often as exact strings, so a change in wording or member order fails a test. The
 * fixture binds small resolvers to a fixed schema; a test builds a request, puts it in a context,
 * may run the placer on that context, then serves it. Two resolvers share the fixture's mutex and
 * flags to show whether root fields overlap. Caches belong to a transport, so tests that need them
 * empty create a new one and tests of what is remembered reuse one.
 */
#include "graphql/http_transport.h"

#include "base/crypto.h"
#include "graphql/schema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace graphql {
namespace {

// SetUp binds a resolver to every field listed here, by type and field name, so a field renamed
// here must be renamed there and in the queries. The field order inside a type plays no part in
// the answers, which follow the order of the query's selection.
constexpr std::string_view kSchema = R"(
type Query {
  hello: String
  echo(text: String, list: [String]): String
  fail: String
  big: String
  left: String
  right: String
  thread: String
  who: String
}
type Mutation { login(password: String): String signup(password: String): String }
)";

// Holds copies of what the tests compare, because the context that owns the response is gone once
// Serve returns.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Owns the service and the state its resolvers touch. The left and right resolvers capture the
// fixture pointer, so a transport must be destroyed before the fixture; as a local of a test body
// it is, and its destructor joins the pool that could still be running them.
class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A schema that fails to build stops SetUp here, before the dereference below, and prints the
    // first schema error.
    auto schema = BuildSchema(kSchema);
    ASSERT_TRUE(schema.has_value()) << schema.error().front().message;
    auto service = std::make_shared<Service>(*schema);
    Bind(*service, "Query", "hello", [](const ResolveParams&) -> FieldResult { return "world"; });
    Bind(*service, "Query", "echo", [](const ResolveParams& p) -> FieldResult {
      // A list argument wins over text. Elements that are not strings become "-", so a variable
      // slot that no upload filled would show in the answer: ["first", null] gives "first-", while
      // two filled slots give "firstsecond". A null or absent list is not an array and falls
      // through to text.
      if (const auto* list = p.args.if_contains("list"); list && list->is_array()) {
        std::string joined;
        for (const auto& v : list->get_array()) joined += v.is_string() ? std::string(v.get_string()) : "-";
        return joined;
      }
      const auto* text = p.args.if_contains("text");
      // Both branches are wrapped in FieldResult because the conditional operator needs one common
      // type for a string and a null. A missing or null text resolves to null without an error.
      return text && text->is_string() ? FieldResult(text->get_string()) : FieldResult(nullptr);
    });
    // The code given here surfaces in two places: as extensions.code in the JSON answer, and
    // through error->code() in the hook test, which expects "fail:RATE_LIMITED".
    Bind(*service, "Query", "fail", [](const ResolveParams&) -> FieldResult {
      return FieldError{"rate limited", {{"code", "RATE_LIMITED"}}};
    });
    Bind(*service, "Query", "big", [](const ResolveParams&) -> FieldResult { return std::string(200, 'x'); });
    // left and right each wait (briefly) for the other to start: "together"
    // only when they run at the same time.
    auto meet = [this](bool& mine) -> FieldResult {
      // The flag is set under the mutex and wait_for releases it while waiting, which lets the
      // other resolver get in, set its own flag and notify. The predicate is checked before
      // sleeping, so whichever arrives second returns "together" without waiting, and a
      // notification sent before the wait began is not lost.
      std::unique_lock lock(mutex_);
      mine = true;
      met_.notify_all();
      bool together = met_.wait_for(lock, meet_timeout_, [this] { return left_ && right_; });
      return together ? "together" : "alone";
    };
    // meet is captured by copy because it is a local of SetUp and the resolver outlives that call.
    // The flag is passed by reference, so the resolver writes the fixture's member.
    Bind(*service, "Query", "left", [this, meet](const ResolveParams&) { return meet(left_); });
    Bind(*service, "Query", "right", [this, meet](const ResolveParams&) { return meet(right_); });
    Bind(*service, "Query", "thread", [](const ResolveParams&) -> FieldResult {
      // Compares against the id recorded by Serve on the test's thread, so "caller" means the
      // field ran on the thread that called the transport and "pool" means it ran on another.
      return std::this_thread::get_id() == TestThread() ? "caller" : "pool";
    });
    Bind(*service, "Query", "who", [](const ResolveParams& p) -> FieldResult {
      // The pointer form of any_cast yields nullptr when the context holds another type or
      // nothing, so the field resolves to null instead of throwing. The type must match what
      // Options() stores: a std::string, not a string_view.
      const auto* who = std::any_cast<std::string>(&p.context);
      return who ? FieldResult(*who) : FieldResult(nullptr);
    });
    Bind(*service, "Mutation", "login", [](const ResolveParams&) -> FieldResult { return "in"; });
    Bind(*service, "Mutation", "signup", [](const ResolveParams&) -> FieldResult { return "up"; });
    // From here on the service is reached through a pointer to const: binding is finished before a
    // transport can see it.
    service_ = service;
  }

  // Returns void because ASSERT_TRUE needs a void function to leave early. The message names the
  // type and field, which tells a misspelt binding from the others.
  static void Bind(Service& service, std::string_view type, std::string_view field, Resolver r) {
    ASSERT_TRUE(service.Bind(type, field, std::move(r)).has_value()) << type << "." << field;
  }

  // The static is set by whichever thread calls first and never changes after that. Serve
  // therefore calls it before running a request; if the "thread" resolver made the first call from
  // a pool thread, that thread would be recorded as the caller.
  static std::thread::id TestThread() {
    static const std::thread::id id = std::this_thread::get_id();
    return id;
  }

  // Defaults shared by the tests: login and signup together may appear once among the root fields,
  // and the resolver context is a copy of the X-Who header. The limit counts fields, not response
  // keys, so "mutation { a: login b: login }" is refused despite its two aliases, with the error
  // at column 21, where the second field starts.
  static HttpTransportOptions Options() {
    HttpTransportOptions options;
    options.validation.root_field_limits.push_back(
        {{"login", "signup"}, 1, "only one password operation is allowed per request"});
    options.context = [](const http::Context& c) -> std::any { return std::string(c.GetHeader("X-Who")); };
    return options;
  }

  // The options are taken by value, so a test can alter its own copy and build another transport
  // from it. Each call gives new, empty caches and a separate pool over the same service.
  std::unique_ptr<HttpTransport> Transport(HttpTransportOptions options = Options()) {
    return std::make_unique<HttpTransport>(service_, std::move(options));
  }

  // An empty content type adds no header at all, which is how a request without Content-Type is
  // made. The path fields are all set to the same value, as a request without a query string would
  // have them.
  static http::Request Post(std::string_view content_type, std::string body, const HeaderList& headers = {}) {
    http::Request request;
    request.method = "POST";
    request.target = request.path = request.raw_path = "/graphql";
    if (!content_type.empty()) request.headers.Add("Content-Type", content_type);
    for (const auto& [name, value] : headers) request.headers.Add(name, value);
    request.body = std::move(body);
    return request;
  }

  // Serves `request` as the engine would: placed first when `place`.
  static Answer Serve(HttpTransport& transport, http::Request request, bool place = false,
                      http::Placement* placement = nullptr) {
    // Must come before the request runs, so that the id recorded is this thread's and not that of
    // a pool thread.
    TestThread();
    http::Context c(std::move(request), nullptr);
    if (place) {
      // Placement and serving have to use the same context, since the placer leaves the decoded
      // request and its document there for Serve. The placement is reported, not obeyed: Serve is
      // called on this thread even when the answer is kPool. The out parameter is written only
      // when place is true.
      auto placed = transport.PlaceQueriesInline(c);
      if (placement) *placement = placed;
    }
    transport.Serve(c);
    return {c.response().status, std::string(c.response().headers.Get("Content-Type")), c.response().body};
  }

  static Answer Json(HttpTransport& transport, std::string body) {
    return Serve(transport, Post("application/json", std::move(body)));
  }

  std::shared_ptr<const Service> service_;
  // Guards left_ and right_ while resolvers run, since the two fields may execute on different
  // pool threads.
  std::mutex mutex_;
  std::condition_variable met_;
  bool left_ = false;
  bool right_ = false;
  // An upper bound, not a delay: fields that do overlap finish as soon as both have arrived. It is
  // long so that a slow machine does not turn "together" into "alone"; the inline test shortens it
  // because there the wait is bound to run out.
  std::chrono::milliseconds meet_timeout_{5000};
};

// Builds a multipart body with the fixed boundary B, which the Content-Type header of the request
// must name too. Any field other than operations and map gets a filename, which makes it a file
// part; {"0", "first"} becomes a part named 0 with the content "first". Parts keep the order
// given, and a value must not contain a line starting with --B, as that would end its part early.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (name != "operations" && name != "map") body += "; filename=\"f.txt\"\r\nContent-Type: text/plain";
    body += "\r\n\r\n" + value + "\r\n";
  }
  return body + "--B--\r\n";
}

// Both list slots are null, ready for files at variables.list.0 and variables.list.1. The list has
// two elements, so a path ending in 7 points past its end and is refused.
constexpr std::string_view kEchoOps =
    R"({"query":"query($text: String, $list: [String]) { echo(text: $text, list: $list) }",)"
    R"("variables":{"text":null,"list":[null,null]}})";

// One request each, on a fresh transport: what a client sends and what it gets.
TEST_F(HttpTransportTest, AnswersEachRequestWithItsStatusAndBody) {
  const HeaderList csrf = {{"X-Requested-With", "XMLHttpRequest"}};
  // The hash covers the exact bytes of the query, so the cases that use it must send "{ hello }"
  // with the same spacing.
  const std::string hello_hash = base::Sha256Hex("{ hello }");
  // 300 nested arrays are far below the default limit of 10000 values, so what is refused is the
  // depth. The outer value is not an object either, yet the expected message is about depth:
  // parsing fails before the shape is checked.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    HeaderList headers;
    int status;
    std::string answer;
    // Cases that leave this out expect application/json. The two refused for their media type set
    // it to empty, as that answer carries no content type.
    std::string content_type_out = "application/json";
  };
  // Locations count from 1: "{ hello" is 7 characters long, so the missing name is reported at
  // column 8, and in "{ nope }" the field stands at column 3. Statuses separate a body that could
  // not be decoded (400) from a query that could not be parsed or validated (422), while an
  // unknown operation name and the persisted-query errors come back with 200.
  const std::vector<Case> cases = {
      {"query", "application/json", R"({"query":"{ hello }"})", {}, 200, R"({"data":{"hello":"world"}})"},
      {"media type with parameters and capitals",
       "Application/JSON ; charset=utf-8",
       R"({"query":"{ hello }"})",
       {},
       200,
       R"({"data":{"hello":"world"}})"},
      {"variables and operation name",
       "application/json",
       R"({"query":"query A { hello } query B($t: String) { echo(text: $t) }","operationName":"B",)"
       R"("variables":{"t":"hi"},"extensions":null,"other":1})",
       {},
       200,
       R"({"data":{"echo":"hi"}})"},
      {"field error",
       "application/json",
       R"({"query":"{ hello fail }"})",
       {},
       200,
       R"({"errors":[{"message":"rate limited","path":["fail"],"extensions":{"code":"RATE_LIMITED"}}],)"
       R"("data":{"hello":"world","fail":null}})"},
      {"body not JSON",
       "application/json",
       "{",
       {},
       400,
       R"({"errors":[{"message":"json body could not be decoded: incomplete JSON"}],"data":null})"},
      {"body not an object",
       "application/json",
       "[]",
       {},
       400,
       R"({"errors":[{"message":"json body could not be decoded: the body must be a JSON object"}],"data":null})"},
      {"query not a string",
       "application/json",
       R"({"query":5})",
       {},
       400,
       R"({"errors":[{"message":"json body could not be decoded: \"query\" must be a string"}],"data":null})"},
      {"variables not an object",
       "application/json",
       R"({"query":"{ hello }","variables":[]})",
       {},
       400,
       R"({"errors":[{"message":"json body could not be decoded: \"variables\" must be an object"}],)"
       R"("data":null})"},
      {"JSON nested too deep",
       "application/json",
       deep,
       {},
       400,
       R"({"errors":[{"message":"json body could not be decoded: too deep"}],)"
       R"("data":null})"},
      {"syntax error",
       "application/json",
       R"({"query":"{ hello"})",
       {},
       422,
       R"({"errors":[{"message":"Syntax Error: Expected Name, found <EOF>.","locations":[{"line":1,"column":8}],)"
       R"("extensions":{"code":"GRAPHQL_PARSE_FAILED"}}],"data":null})"},
      {"no query",
       "application/json",
       "{}",
       {},
       422,
       R"({"errors":[{"message":"Syntax Error: Unexpected <EOF>.","locations":[{"line":1,"column":1}],)"
       R"("extensions":{"code":"GRAPHQL_PARSE_FAILED"}}],"data":null})"},
      {"validation error",
       "application/json",
       R"({"query":"{ nope }"})",
       {},
       422,
       R"({"errors":[{"message":"Cannot query field \"nope\" on type \"Query\".","locations":[{"line":1,)"
       R"("column":3}],"extensions":{"code":"GRAPHQL_VALIDATION_FAILED"}}],"data":null})"},
      {"two password fields",
       "application/json",
       R"({"query":"mutation { a: login b: login }"})",
       {},
       422,
       R"({"errors":[{"message":"only one password operation is allowed per request","locations":[{"line":1,)"
       R"("column":21}],"extensions":{"code":"GRAPHQL_VALIDATION_FAILED"}}],"data":null})"},
      {"variable of the wrong type",
       "application/json",
       R"({"query":"query($t: String) { echo(text: $t) }","variables":{"t":5}})",
       {},
       422,
       R"({"errors":[{"message":"Variable \"$t\" got invalid value 5; String cannot represent a non string )"
       R"(value: 5","locations":[{"line":1,"column":7}],"extensions":{"code":"GRAPHQL_VALIDATION_FAILED"}}],)"
       R"("data":null})"},
      {"no such operation",
       "application/json",
       R"({"query":"query A { hello }","operationName":"B"})",
       {},
       200,
       R"({"errors":[{"message":"operation B not found"}],"data":null})"},
      {"transport not supported",
       "text/plain",
       "{ hello }",
       {},
       400,
       R"({"errors":[{"message":"transport not supported"}],"data":null})",
       ""},
      {"no content type",
       "",
       R"({"query":"{ hello }"})",
       {},
       400,
       R"({"errors":[{"message":"transport not supported"}],"data":null})",
       ""},
      {"websocket upgrade",
       "application/json",
       R"({"query":"{ hello }"})",
       {{"Upgrade", "websocket"}},
       400,
       R"({"errors":[{"message":"websocket connections are not supported"}],"data":null})"},
      // Multipart: files fill the variables the map names, in objects and lists.
      {"multipart with files", "multipart/form-data; boundary=B",
       Multipart({{"operations", std::string(kEchoOps)},
                  {"map", R"({"0":["variables.list.0"],"1":["variables.list.1"]})"},
                  {"0", "first"},
                  {"1", "second"}}),
       csrf, 200, R"({"data":{"echo":"firstsecond"}})"},
      {"multipart file in an object member",
       "multipart/form-data; boundary=B",
       Multipart(
           {{"operations", R"({"query":"query($t: String) { echo(text: $t) }","variables":{"t":null}})"},
            {"map", R"({"f":["variables.t"]})"},
            {"f", "body"}}),
       {{"X-CSRF-Token", "1"}},
       200,
       R"({"data":{"echo":"body"}})"},
      {"multipart without a CSRF header",
       "multipart/form-data; boundary=B",
       Multipart({{"operations", std::string(kEchoOps)}, {"map", "{}"}}),
       {},
       400,
       R"({"errors":[{"message":"missing CSRF header: send X-Requested-With or X-CSRF-Token with multipart )"
       R"(requests"}],"data":null})"},
      {"multipart without a boundary", "multipart/form-data", "", csrf, 400,
       R"({"errors":[{"message":"failed to parse multipart form: missing or invalid boundary"}],)"
       R"("data":null})"},
      {"multipart without operations", "multipart/form-data; boundary=B", Multipart({{"map", "{}"}}), csrf,
       400, R"({"errors":[{"message":"operations form field is missing"}],"data":null})"},
      {"multipart operations not JSON", "multipart/form-data; boundary=B",
       Multipart({{"operations", "{"}, {"map", "{}"}}), csrf, 400,
       R"({"errors":[{"message":"operations form field could not be decoded: incomplete JSON"}],"data":null})"},
      {"multipart without map", "multipart/form-data; boundary=B",
       Multipart({{"operations", std::string(kEchoOps)}}), csrf, 400,
       R"({"errors":[{"message":"map form field is missing"}],"data":null})"},
      {"multipart map not an object", "multipart/form-data; boundary=B",
       Multipart({{"operations", std::string(kEchoOps)}, {"map", "[]"}}), csrf, 400,
       R"({"errors":[{"message":"map form field could not be decoded"}],"data":null})"},
      {"multipart file that is not UTF-8 text", "multipart/form-data; boundary=B",
       Multipart({{"operations", std::string(kEchoOps)},
                  {"map", R"({"0":["variables.list.0"],"1":["variables.list.1"]})"},
                  {"0", "caf\xc3\xa9"},
                  {"1", "bad \xff byte"}}),
       csrf, 400, R"({"errors":[{"message":"file 1 is not UTF-8 text"}],"data":null})"},
      {"multipart file missing", "multipart/form-data; boundary=B",
       Multipart({{"operations", std::string(kEchoOps)}, {"map", R"({"0":["variables.text"]})"}}), csrf, 400,
       R"({"errors":[{"message":"file 0 is missing"}],"data":null})"},
      {"multipart map without paths", "multipart/form-data; boundary=B",
       Multipart({{"operations", std::string(kEchoOps)}, {"map", R"({"0":[]})"}, {"0", "x"}}), csrf, 400,
       R"({"errors":[{"message":"invalid operations paths for key 0"}],"data":null})"},
      {"multipart path outside the variables", "multipart/form-data; boundary=B",
       Multipart({{"operations", std::string(kEchoOps)}, {"map", R"({"0":["query"]})"}, {"0", "x"}}), csrf,
       400, R"({"errors":[{"message":"invalid operations path query"}],"data":null})"},
      {"multipart path to no variable", "multipart/form-data; boundary=B",
       Multipart(
           {{"operations", std::string(kEchoOps)}, {"map", R"({"0":["variables.list.7"]})"}, {"0", "x"}}),
       csrf, 400, R"({"errors":[{"message":"invalid operations path for a file: 7"}],"data":null})"},
      // Persisted queries: the errors a client retries on come with 200.
      {"persisted query not found",
       "application/json",
       R"({"extensions":{"persistedQuery":{"version":1,"sha256Hash":")" + hello_hash + R"("}}})",
       {},
       200,
       R"({"errors":[{"message":"PersistedQueryNotFound","extensions":{"code":"PERSISTED_QUERY_NOT_FOUND"}}],)"
       R"("data":null})"},
      {"persisted query hash mismatch",
       "application/json",
       R"({"query":"{ hello }","extensions":{"persistedQuery":{"version":1,"sha256Hash":"00"}}})",
       {},
       200,
       R"({"errors":[{"message":"provided APQ hash does not match query"}],"data":null})"},
      {"persisted query version 2",
       "application/json",
       R"({"query":"{ hello }","extensions":{"persistedQuery":{"version":2,"sha256Hash":")" + hello_hash +
           R"("}}})",
       {},
       200,
       R"({"errors":[{"message":"unsupported APQ version"}],"data":null})"},
      {"persisted query without a version",
       "application/json",
       R"({"query":"{ hello }","extensions":{"persistedQuery":{"sha256Hash":")" + hello_hash + R"("}}})",
       {},
       200,
       R"({"errors":[{"message":"unsupported APQ version"}],"data":null})"},
      {"persisted query version 1.5",
       "application/json",
       R"({"query":"{ hello }","extensions":{"persistedQuery":{"version":1.5}}})",
       {},
       200,
       R"({"errors":[{"message":"invalid APQ extension data"}],"data":null})"},
      {"persisted query not an object",
       "application/json",
       R"({"query":"{ hello }","extensions":{"persistedQuery":"x"}})",
       {},
       200,
       R"({"errors":[{"message":"invalid APQ extension data"}],"data":null})"},
      {"persisted query hash not a string",
       "application/json",
       R"({"query":"{ hello }","extensions":{"persistedQuery":{"version":1,"sha256Hash":1}}})",
       {},
       200,
       R"({"errors":[{"message":"invalid APQ extension data"}],"data":null})"},
      {"persisted query with version 1.0 and its hash",
       "application/json",
       R"({"query":"{ hello }","extensions":{"persistedQuery":{"version":1.0,"sha256Hash":")" + hello_hash +
           R"("}}})",
       {},
       200,
       R"({"data":{"hello":"world"}})"},
      {"persisted query null",
       "application/json",
       R"({"query":"{ hello }","extensions":{"persistedQuery":null}})",
       {},
       200,
       R"({"data":{"hello":"world"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool place : {false, true}) {  // as the pool runs it, and placed first as the I/O thread does
      // A new transport for each pass keeps the two independent. Otherwise a document cached by
      // the first pass could answer the second, and the case that expects an unknown hash would
      // depend on which cases ran before it.
      auto transport = Transport();
      Answer answer = Serve(*transport, Post(c.content_type, c.body, c.headers), place);
      EXPECT_EQ(answer.status, c.status) << (place ? "placed" : "not placed");
      EXPECT_EQ(answer.body, c.answer) << (place ? "placed" : "not placed");
      EXPECT_EQ(answer.content_type, c.content_type_out);
    }
  }
}

// A GET carries the request in its URL and runs queries only.
TEST_F(HttpTransportTest, GetRunsQueriesFromTheUrlAndRefusesEverythingElse) {
  // The query string must arrive already percent-encoded; it is set both in the target and as the
  // raw query. "query=%7B+hello+%7D" stands for the query "{ hello }", with + read as a space.
  auto get = [](std::string query_string, const HeaderList& headers = {}) {
    http::Request request;
    request.method = "GET";
    request.path = request.raw_path = "/graphql";
    request.target = "/graphql?" + query_string;
    request.raw_query = query_string;
    for (const auto& [name, value] : headers) request.headers.Add(name, value);
    return request;
  };
  const std::string hash = base::Sha256Hex("{ hello }");
  // Decodes to extensions={"persistedQuery":{"version":1,"sha256Hash":"<hash>"}}. The hash goes in
  // as it is because hex digits need no encoding.
  const std::string apq =
      "extensions=%7B%22persistedQuery%22%3A%7B%22version%22%3A1%2C%22sha256Hash%22%3A%22" + hash +
      "%22%7D%7D";
  struct Case {
    const char* name;
    std::string query_string;
    int status;
    std::string answer;
  };
  // In the last case the document holds a query and a mutation, and operationName picks the
  // mutation: the 405 depends on the operation that would run, not on what else the document
  // contains.
  const std::vector<Case> cases = {
      {"query", "query=%7B+hello+%7D", 200, R"({"data":{"hello":"world"}})"},
      {"variables and operation name",
       "query=query+A+%7B+hello+%7D+query+B(%24t%3A+String)+%7B+echo(text%3A+%24t)+%7D&operationName=B"
       "&variables=%7B%22t%22%3A%22hi%22%7D",
       200, R"({"data":{"echo":"hi"}})"},
      {"variables not JSON", "query=%7B+hello+%7D&variables=%7B", 400,
       R"({"errors":[{"message":"the variables parameter could not be decoded: incomplete JSON"}],"data":null})"},
      {"extensions not an object", "query=%7B+hello+%7D&extensions=%5B%5D", 400,
       R"({"errors":[{"message":"the extensions parameter could not be decoded: it must be an object"}],)"
       R"("data":null})"},
      {"a mutation", "query=mutation+%7B+login+%7D", 405,
       R"({"errors":[{"message":"a mutation needs a POST request"}],"data":null})"},
      {"a mutation picked by name", "query=query+Q+%7B+hello+%7D+mutation+M+%7B+login+%7D&operationName=M",
       405, R"({"errors":[{"message":"a mutation needs a POST request"}],"data":null})"},
  };
  for (const Case& c : cases) {
    for (bool place : {false, true}) {
      auto transport = Transport();
      http::Context ctx(get(c.query_string), nullptr);
      if (place) transport->PlaceQueriesInline(ctx);
      transport->Serve(ctx);
      EXPECT_EQ(ctx.response().status, c.status) << c.name;
      EXPECT_EQ(ctx.response().body, c.answer) << c.name;
      // The Allow header is tied to the 405: for any other status here the lookup must come back
      // empty.
      EXPECT_EQ(ctx.response().headers.Get("Allow"), c.status == 405 ? "POST" : "") << c.name;
    }
  }
  // The persisted-query hash alone, as clients send it by GET once the query
  // is known.
  auto transport = Transport();
  // The POST carries both text and hash, which stores the query in this transport. The GET below
  // sends the hash alone and must find it, so the two methods have to share one persisted-query
  // cache and this order matters.
  EXPECT_EQ(
      Json(*transport, R"({"query":"{ hello }","extensions":{"persistedQuery":{"version":1,"sha256Hash":")" +
                           hash + R"("}}})")
          .status,
      200);
  Answer remembered = Serve(*transport, get(apq), true);
  EXPECT_EQ(remembered.status, 200);
  EXPECT_EQ(remembered.body, R"({"data":{"hello":"world"}})");
}

// A client that prefers the GraphQL response media type gets it, with 400 and
// no "data" for a request that did not run; any other keeps application/json.
TEST_F(HttpTransportTest, TheGraphqlResponseMediaTypeGoesToClientsThatPreferIt) {
  constexpr std::string_view kOurs = "application/graphql-response+json; charset=utf-8";
  struct Case {
    const char* accept;
    bool ours;
  };
  // The type has to be named to be chosen: a wildcard alone does not select it, and q=0 rules it
  // out. With equal weights the one listed first wins, and names are compared without regard to
  // case or parameters such as charset.
  const Case cases[] = {
      {"application/graphql-response+json", true},
      {"application/graphql-response+json, application/json", true},
      {"application/graphql-response+json;q=0.9, application/json;q=0.8", true},
      {"Application/GraphQL-Response+JSON ; charset=utf-8, */*", true},
      {"application/json, application/graphql-response+json", false},
      {"application/json;q=1, application/graphql-response+json;q=0.5", false},
      {"application/graphql-response+json;q=0", false},
      {"*/*", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto transport = Transport();
    HeaderList headers;
    // An empty accept sends no header, rather than a header with an empty value.
    if (*c.accept) headers.push_back({"Accept", c.accept});
    Answer invalid = Serve(*transport, Post("application/json", R"({"query":"{ nope }"})", headers));
    Answer fine = Serve(*transport, Post("application/json", R"({"query":"{ hello }"})", headers));
    EXPECT_EQ(invalid.content_type, c.ours ? kOurs : "application/json") << c.accept;
    // "{ nope }" parses but fails validation, so the same failure shows both mappings: 400 under
    // the GraphQL response type and 422 under application/json. The query that does run keeps
    // status 200 and the same body under either.
    EXPECT_EQ(invalid.status, c.ours ? 400 : 422) << c.accept;
    EXPECT_EQ(invalid.body.find("\"data\""), c.ours ? std::string::npos : invalid.body.find("\"data\":null"))
        << c.accept;
    EXPECT_EQ(fine.content_type, c.ours ? kOurs : "application/json") << c.accept;
    EXPECT_EQ(fine.status, 200) << c.accept;
    EXPECT_EQ(fine.body, R"({"data":{"hello":"world"}})") << c.accept;
  }
}

// The steps share one transport and build on each other: an unknown hash is not found, text with
// its hash runs and is stored, then the hash alone runs. For "{ nope }" the hash matches its text,
// but validation answers 422, and the later lookup shows that nothing was stored.
TEST_F(HttpTransportTest, PersistedQueryIsRememberedOnlyOnceItValidated) {
  auto transport = Transport();
  // An empty query leaves out the "query" member, giving the hash-only form. The text is pasted
  // into the JSON unescaped, so it must not contain quotes or backslashes. The three closing
  // braces end persistedQuery, extensions and the body.
  auto apq = [](std::string_view query, std::string_view hash) {
    std::string body = "{";
    if (!query.empty()) body += R"("query":")" + std::string(query) + "\",";
    return body + R"("extensions":{"persistedQuery":{"version":1,"sha256Hash":")" + std::string(hash) +
           "\"}}}";
  };
  const std::string kNotFound = "PersistedQueryNotFound";
  const std::string hello = base::Sha256Hex("{ hello }");
  EXPECT_NE(Json(*transport, apq("", hello)).body.find(kNotFound), std::string::npos);
  EXPECT_EQ(Json(*transport, apq("{ hello }", hello)).body, R"({"data":{"hello":"world"}})");
  EXPECT_EQ(Json(*transport, apq("", hello)).body, R"({"data":{"hello":"world"}})");

  const std::string nope = base::Sha256Hex("{ nope }");
  EXPECT_EQ(Json(*transport, apq("{ nope }", nope)).status, 422);
  EXPECT_NE(Json(*transport, apq("", nope)).body.find(kNotFound), std::string::npos);
}

TEST_F(HttpTransportTest, CachesAreBoundedByEntriesAndBytes) {
  auto options = Options();
  options.document_cache_entries = 2;
  options.max_cached_query_bytes = 40;
  auto transport = Transport(options);
  // Three different texts of 12 bytes each, all under the 40-byte limit for one query, so the
  // entry bound of 2 is what keeps the count down.
  for (const char* query : {"{ a: hello }", "{ b: hello }", "{ c: hello }"}) {
    EXPECT_EQ(Json(*transport, R"({"query":")" + std::string(query) + "\"}").status, 200);
  }
  EXPECT_EQ(transport->CachedDocuments(), 2u);

  // Starts from empty caches, so a count of 0 below means that neither request added anything.
  transport = Transport(options);
  EXPECT_EQ(Json(*transport, R"({"query":"{ nope }"})").status, 422);
  // 8 + 40 + 1 = 49 bytes, above the 40 allowed for a cached query. The padding is spaces, which
  // GraphQL ignores, so the query still validates and runs; only its length keeps it out.
  const std::string long_query = "{ hello " + std::string(40, ' ') + "}";
  EXPECT_EQ(Json(*transport, R"({"query":")" + long_query + "\"}").status, 200);
  EXPECT_EQ(transport->CachedDocuments(), 0u) << "neither a failed nor a long query is kept";

  // A persisted query above the bound runs but is not remembered.
  const std::string hash = base::Sha256Hex(long_query);
  const std::string ext = R"("extensions":{"persistedQuery":{"version":1,"sha256Hash":")" + hash + "\"}}";
  EXPECT_EQ(Json(*transport, R"({"query":")" + long_query + "\"," + ext + "}").status, 200);
  EXPECT_NE(Json(*transport, "{" + ext + "}").body.find("PersistedQueryNotFound"), std::string::npos);

  // The byte bound: a document larger than the whole cache is not kept.
  options.cache_bytes = 16;
  transport = Transport(options);
  EXPECT_EQ(Json(*transport, R"({"query":"{ hello }"})").status, 200);
  EXPECT_EQ(transport->CachedDocuments(), 0u);
}

// The field returns 200 characters against a cap of 100 bytes. The operation did run, so the
// status stays 200, but the body must carry the error and no fragment of the oversized value.
TEST_F(HttpTransportTest, ResponseAboveTheByteCapIsAnError) {
  auto options = Options();
  options.max_response_bytes = 100;
  auto transport = Transport(options);
  Answer answer = Json(*transport, R"({"query":"{ big }"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find(kResponseTooLarge), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("xxxx"), std::string::npos);
}

// A JSON body is bounded in bytes and values; a multipart request in files,
// map entries and the copies its map makes of the files.
TEST_F(HttpTransportTest, BodiesAndUploadsAreBounded) {
  auto options = Options();
  options.max_json_body_bytes = 300;
  options.max_json_values = 40;
  options.max_uploads = 2;
  // Produces a body with n + 4 JSON values: the body object, the query string, the variables
  // object and the list, plus the zeros. The query does not declare the variable "a", and the
  // request still runs, so the body's size can be varied without changing the answer.
  auto zeros = [](int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? ",0" : "0");
    return R"({"query":"{ hello }","variables":{"a":[)" + list + "]}}";
  };
  const std::string too_large = R"({"errors":[{"message":"request body too large"}],"data":null})";
  const std::string too_many = R"({"errors":[{"message":"too many files in one request"}],"data":null})";
  const std::string ok = R"({"data":{"hello":"world"}})";
  const std::string ops =
      R"({"query":"query($l: [String]) { echo(list: $l) }","variables":{"l":[null,null]}})";
  const HeaderList csrf = {{"X-Requested-With", "XMLHttpRequest"}};
  struct Case {
    const char* name;
    std::string content_type, body;
    int status;
    std::string answer;
  } cases[] = {
      {"json at the byte bound", "application/json", zeros(36) + std::string(300 - zeros(36).size(), ' '),
       200, ok},
      {"json a byte above it", "application/json", zeros(36) + std::string(301 - zeros(36).size(), ' '), 413,
       too_large},
      // Four values besides the list's: 36 zeros are the 40 allowed, 37 one too many.
      {"json with one value too many", "application/json", zeros(37), 400,
       R"({"errors":[{"message":"json body could not be decoded: too many values"}],"data":null})"},
      {"two files", "multipart/form-data; boundary=B",
       Multipart({{"operations", ops},
                  {"map", R"({"0":["variables.l.0"],"1":["variables.l.1"]})"},
                  {"0", "a"},
                  {"1", "b"}}),
       200, R"({"data":{"echo":"ab"}})"},
      {"three files", "multipart/form-data; boundary=B",
       Multipart(
           {{"operations", ops}, {"map", R"({"0":["variables.l.0"]})"}, {"0", "a"}, {"1", "b"}, {"2", "c"}}),
       413, too_many},
      {"three map entries", "multipart/form-data; boundary=B",
       Multipart({{"operations", ops},
                  {"map", R"({"0":["variables.l.0","variables.l.1"],"1":["variables.l.0"]})"},
                  {"0", "a"},
                  {"1", "b"}}),
       413, too_many},
      {"one file copied past the body's size", "multipart/form-data; boundary=B",
       Multipart({{"operations", ops},
                  {"map", R"({"0":["variables.l.0","variables.l.1"]})"},
                  {"0", std::string(1000, 'x')}}),
       413, too_many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool place : {false, true}) {
      auto transport = Transport(options);
      Answer answer = Serve(*transport, Post(c.content_type, c.body, csrf), place);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.answer);
    }
  }
  // A map with more values than allowed is too many files, before any is looked at.
  std::string big_map = "{";
  // Each entry adds an array and a string, so the map holds 1 + 30 * 2 = 61 values against the 40
  // allowed. The request has no file named k, yet the answer is about too many files and not about
  // a missing one, which shows that the count is checked first.
  for (int i = 0; i < 30; ++i) big_map += (i ? "," : "") + std::string(R"("k":["variables.l.0"])");
  big_map += "}";
  auto transport = Transport(options);
  EXPECT_EQ(Serve(*transport, Post("multipart/form-data; boundary=B",
                                   Multipart({{"operations", ops}, {"map", big_map}}), csrf))
                .body,
            too_many);
}

// Queries are placed on the I/O thread and run there, field after field;
// everything else goes to the pool, where the root fields of a query run at once.
TEST_F(HttpTransportTest, PlacesQueriesInlineAndRunsPooledRootFieldsConcurrently) {
  auto transport = Transport();
  const HeaderList csrf = {{"X-Requested-With", "1"}};
  struct Case {
    const char* name;
    http::Request request;
    http::Placement placement;
  };
  // Inline placement covers requests that finish without blocking, so one that will be refused for
  // its body, its Upgrade header or an invalid query counts as well. With several operations in
  // the document, the one named by operationName decides: "named mutation" goes to the pool
  // although it also holds a query.
  const std::vector<Case> cases = {
      {"query", Post("application/json", R"({"query":"{ hello }"})"), http::Placement::kIoThread},
      {"invalid query", Post("application/json", R"({"query":"{ nope }"})"), http::Placement::kIoThread},
      {"body not JSON", Post("application/json", "{"), http::Placement::kIoThread},
      {"upgrade", Post("application/json", "", {{"Upgrade", "websocket"}}), http::Placement::kIoThread},
      {"mutation", Post("application/json", R"({"query":"mutation { login }"})"), http::Placement::kPool},
      {"named mutation",
       Post("application/json", R"({"query":"query A { hello } mutation B { login }",)"
                                R"("operationName":"B"})"),
       http::Placement::kPool},
      {"persisted query", Post("application/json", R"({"extensions":{"persistedQuery":{"version":1}}})"),
       http::Placement::kPool},
      {"multipart", Post("multipart/form-data; boundary=B", Multipart({{"operations", "{}"}}), csrf),
       http::Placement::kPool},
      {"other media type", Post("text/plain", ""), http::Placement::kPool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context takes a copy of the request, because the cases are const. It is dropped without
    // being served, as the placement alone is under test.
    http::Context context(c.request, nullptr);
    EXPECT_EQ(transport->PlaceQueriesInline(context), c.placement);
  }

  // Where only the listed fields cannot block, a query runs inline when it
  // selects nothing else, through fragments too.
  auto options = Options();
  // Matching is by field name, not response key: "h: hello" still counts as hello. __typename has
  // to be listed like any other field for a query selecting it to stay inline.
  options.inline_fields = {"hello", "__typename"};
  auto listed = Transport(std::move(options));
  const std::vector<Case> listed_cases = {
      {"listed fields", Post("application/json", R"({"query":"{ hello __typename h: hello }"})"),
       http::Placement::kIoThread},
      {"listed fields in fragments",
       Post("application/json",
            R"({"query":"{ ... on Query { hello } ...F } fragment F on Query { hello }"})"),
       http::Placement::kIoThread},
      {"one other field", Post("application/json", R"({"query":"{ hello who }"})"), http::Placement::kPool},
      {"another field in a fragment",
       Post("application/json", R"({"query":"{ hello ...F } fragment F on Query { ... on Query { who } }"})"),
       http::Placement::kPool},
      {"invalid query", Post("application/json", R"({"query":"{ nope }"})"), http::Placement::kIoThread},
      {"mutation", Post("application/json", R"({"query":"mutation { login }"})"), http::Placement::kPool},
  };
  for (const Case& c : listed_cases) {
    SCOPED_TRACE(c.name);
    http::Context context(c.request, nullptr);
    EXPECT_EQ(listed->PlaceQueriesInline(context, InlineQueries::kListedFields), c.placement);
  }

  // Not placed first, so the root fields run on the transport's pool, whose default is at least 4
  // threads: enough for both resolvers to block at once and meet.
  Answer pooled = Json(*transport, R"({"query":"{ left right }"})");
  EXPECT_EQ(pooled.body, R"({"data":{"left":"together","right":"together"}})");

  // The pooled run left both flags true; without this reset left would report "together" at once.
  // Both resolvers have finished by now, so no other thread is reading the flags or the timeout.
  left_ = right_ = false;
  meet_timeout_ = std::chrono::milliseconds(200);  // left waits this long for right, in vain
  http::Placement placement;
  Answer inline_run =
      Serve(*transport, Post("application/json", R"({"query":"{ left right thread }"})"), true, &placement);
  // Traced one after another: left waits out its 200 ms with right_ still false and says "alone";
  // right then finds left_ already set and says "together" at once; thread reports the calling
  // thread. A pooled run would give "together" for left.
  EXPECT_EQ(placement, http::Placement::kIoThread);
  EXPECT_EQ(inline_run.body, R"({"data":{"left":"alone","right":"together","thread":"caller"}})");
}

// The hook records root fields as "name" or "name:CODE". It runs on the thread that serves the
// operation, which is the test's own here, so the vector needs no lock; it is declared before the
// transport and therefore outlives it.
TEST_F(HttpTransportTest, HooksGetTheRequestContextAndEachExecutedRootField) {
  std::vector<std::string> seen;
  auto options = Options();
  options.on_executed = [&seen](const ExecutedOperation& op) {
    ForEachRootField(op, [&seen](std::string_view field, const Error* error) {
      seen.push_back(std::string(field) + (error ? ":" + std::string(error->code()) : ""));
    });
  };
  auto transport = Transport(options);
  Answer answer = Serve(*transport, Post("application/json", R"({"query":"{ who }"})", {{"X-Who", "ann"}}));
  EXPECT_EQ(answer.body, R"({"data":{"who":"ann"}})");
  // Drops the "who" entry recorded by the request above, so the next comparison starts from an
  // empty list.
  seen.clear();

  // Through fragments, a key selected twice once, the named operation's fields only.
  Json(*transport, R"({"query":"query A { hello } query B { x: fail ...F ... on Query { hello x: fail } } )"
                   R"(fragment F on Query { echo }","operationName":"B"})");
  // Field names are reported, not aliases: x appears as fail. The order follows the selection with
  // fragments expanded in place: x first, then echo from F, then hello; the second x is skipped
  // because that key has already been seen. Without arguments echo resolves to null, which is no
  // error, so it has no code.
  EXPECT_EQ(seen, (std::vector<std::string>{"fail:RATE_LIMITED", "echo", "hello"}));
  seen.clear();
  // The first request fails validation and the second names an operation that the document lacks.
  // The latter is answered with 200, so the hook has to depend on execution and not on the status.
  Json(*transport, R"({"query":"{ nope }"})");
  Json(*transport, R"({"query":"query A { hello }","operationName":"B"})");
  EXPECT_TRUE(seen.empty()) << "nothing ran";
}

}  // namespace
}  // namespace graphql
