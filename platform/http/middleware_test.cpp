/*
 * Exercises the request line, the latency text, fault recovery, and the chain, context and header
 * behaviour they rest on. Most tests build a ChainRun, adjust its request if needed, call it once
 * and inspect the Context it returns. The logger tests write to a temporary file and expect the
 * text form of the line, so they depend on the process-wide log format. Tests that capture the
 * general log point the shared sink at a local stream and must set it back to null before that
 * stream goes away.
 */
#include "http/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "base/log.h"
#include "http/client_address.h"

namespace http {
namespace {

using std::chrono::nanoseconds;

// The cases sit on the unit borders: just under a minute keeps all nine decimals, while above it
// the fraction is cut, not rounded.
TEST(FormatLatencyTest, NaturalUnits) {
  struct Case {
    long long ns;
    std::string_view text;
  } cases[] = {
      {0, "0s"},
      {845, "845ns"},
      {1'000, "1µs"},
      {12'500, "12.5µs"},
      {1'234'567, "1.234567ms"},
      {2'500'000'000, "2.5s"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {65'700'000'000, "1m5s"},  // above a minute: whole seconds
      {3'605'000'000'000, "1h0m5s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLatency(nanoseconds(c.ns)), c.text) << c.ns;
}

// Runs `chain` on a request and returns the context's response.
struct ChainRun {
  // The Context is made here rather than in the call, so a test can still add request headers
  // before running the chain.
  explicit ChainRun(HandlersChain chain, std::string target = "/p", std::string method = "GET")
      : chain(std::move(chain)) {
    Request req;
    req.method = std::move(method);
    req.target = target;
    // Without a '?' `q` is npos and substr takes the whole target. "/p?x=1" gives path "/p" and
    // query "x=1"; the path is not percent-decoded, so raw_path and path are equal.
    std::size_t q = target.find('?');
    req.raw_path = req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.remote_address = "10.1.2.3";
    context = std::make_unique<Context>(std::move(req), nullptr);
  }
  Context& operator()() {
    // The context gets a pointer to the member `chain`, so this object has to stay in place while
    // the handlers run.
    context->SetHandlers(&chain);
    context->Next();
    return *context;
  }
  HandlersChain chain;
  std::unique_ptr<Context> context;
};

// Flushes first, since a stream must be flushed or repositioned between writing and reading. The
// file stays open; the caller closes it.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

TEST(LoggerTest, WritesTheRequestLineWithRedactedSecretsAndErrors) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ChainRun run({Logger({.tag = "KV", .redact_query = {"token", "code"}, .out = out}),
                [](Context& c) {
                  c.AddError("first problem");
                  c.AddError("second");
                  c.String(404, "x");
                }},
               "/verify_email?token=eyJsecret&redirect_uri=http%3A%2F%2Fa&code=abc");
  run();
  std::string text = ReadAll(out);
  std::fclose(out);

  std::smatch m;
  // regex_match has to cover the whole text, so a colour sequence or a stray line would fail it
  // too. The eight blanks before the address are one separator plus seven of padding, 8 characters
  // in 15 columns.
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex(R"(\[KV\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 404 \| ( *)(\S+) \|)"
                                          R"(        10\.1\.2\.3 \| GET     "/verify_email\?token=REDACTED&)"
                                          R"(redirect_uri=http%3A%2F%2Fa&code=REDACTED"\n)"
                                          R"(Error #01: first problem\nError #02: second\n)")))
      << text;
  // The latency differs on each run, so its width is checked instead of its text. µ takes two
  // bytes but one column: "12.5µs" is 7 bytes, and with 7 blanks 7 + 7 - 1 = 13.
  EXPECT_EQ(m[1].length() + m[2].length() - (m[2].str().find("µ") != std::string::npos ? 1 : 0), 13u) << text;
  EXPECT_EQ(text.find("eyJsecret"), std::string::npos);
}

// With no client rule given, the logger falls back to ClientIP, which here takes the address from
// X-Real-IP. The quote and line break in the path must come out escaped, keeping the entry on one
// line.
TEST(LoggerTest, ShowsTheForwardedClientAndQuotesThePath) {
  std::FILE* out = std::tmpfile();
  ChainRun run({Logger({.tag = "HTTP", .redact_query = {}, .out = out}), [](Context& c) { c.Status(204); }},
               "/a\"b\n", "OPTIONS");
  run.context->request().headers.Add("X-Real-IP", "198.51.100.7");
  run();
  std::string text = ReadAll(out);
  std::fclose(out);
  EXPECT_THAT(text, ::testing::HasSubstr("| 204 |"));
  EXPECT_THAT(text, ::testing::HasSubstr("|    198.51.100.7 | OPTIONS \"/a\\\"b\\n\"\n"));
}

// With the rule of the limits, forwarding headers from a peer that is no
// trusted proxy name nobody: the line shows the peer.
TEST(LoggerTest, NamesTheClientByTheGivenRule) {
  std::FILE* out = std::tmpfile();
  auto proxies = AddressSet::Parse("10.9.0.0/16");
  ASSERT_TRUE(proxies);
  ChainRun run(
      {Logger({.out = out, .client = [&](const Context& c) { return ClientAddress(c.request(), *proxies); }}),
       [](Context& c) { c.Status(204); }});
  run.context->request().headers.Add("X-Forwarded-For", "203.0.113.9");
  run.context->request().headers.Add("X-Real-IP", "198.51.100.7");
  run();
  std::string text = ReadAll(out);
  std::fclose(out);
  EXPECT_THAT(text, ::testing::HasSubstr("|        10.1.2.3 | GET     \"/p\"\n"));
}

// The second handler returns normally before the third throws, so its header must survive the 500,
// and the fourth must not run.
TEST(RecoveryTest, AnswersFiveHundredKeepsHeadersAndLogsTheFault) {
  std::ostringstream log;
  base::SetLogSink(&log);
  bool later_ran = false;
  ChainRun run({Recovery(), [](Context& c) { c.SetHeader("Access-Control-Allow-Credentials", "true"); },
                [](Context&) { throw std::runtime_error("boom"); }, [&](Context&) { later_ran = true; }});
  Context& c = run();
  base::SetLogSink(nullptr);
  EXPECT_EQ(c.response().status, 500);
  EXPECT_EQ(c.response().body, "");
  EXPECT_EQ(c.response().headers.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_TRUE(c.IsAborted());
  EXPECT_FALSE(later_ran);
  EXPECT_THAT(log.str(), ::testing::HasSubstr("GET /p: std::runtime_error: boom"));
}

// An int is no std::exception, so this takes the catch-all branch, where the name comes from the
// exception's type. The 201 was written before the throw and must stay.
TEST(RecoveryTest, KeepsAnAnswerAlreadyWritten) {
  std::ostringstream log;
  base::SetLogSink(&log);
  ChainRun run({Recovery(), [](Context& c) {
                  c.JSON(201, boost::json::value{{"ok", true}});
                  throw 42;
                }});
  Context& c = run();
  base::SetLogSink(nullptr);
  EXPECT_EQ(c.response().status, 201);
  EXPECT_EQ(c.response().body, R"({"ok":true})");
  EXPECT_THAT(log.str(), ::testing::HasSubstr("int"));
}

// The first handler's Next() runs the second and third before returning, hence ">a" at the end.
// The third aborts, so "d" never appears, though the handlers already entered still finish.
TEST(ChainTest, NextAbortAndOrder) {
  std::string trace;
  ChainRun run({[&](Context& c) {
                  trace += "a<";
                  c.Next();
                  trace += ">a";
                },
                [&](Context&) { trace += "b"; },  // no Next(): the chain goes on
                [&](Context& c) {
                  trace += "c";
                  c.AbortWithStatus(204);
                },
                [&](Context&) { trace += "d"; }});
  Context& c = run();
  EXPECT_EQ(trace, "a<bc>a");
  EXPECT_EQ(c.response().status, 204);
  EXPECT_TRUE(c.Written());
}

TEST(ContextTest, CookiesQueryAndValues) {
  ChainRun run(
      {[](Context& c) {
        c.SetCookie({.name = "kv",
                     .value = "a b;c",
                     .path = "/",
                     .domain = "example.com",
                     .max_age = 3600,
                     .http_only = true,
                     .secure = true,
                     .same_site = SameSite::kNone});
        // "::1" is refused as a domain: the attribute is left out and a message logged, but the
        // cookie is still sent. A max_age of 0 is written as Max-Age=0, not treated as absent.
        c.SetCookie(
            {.name = "kv", .value = "", .path = "/", .domain = "::1", .max_age = 0, .http_only = true});
        // A blank is not allowed in a cookie name, so this one yields no header, which is why two
        // cookies are expected below.
        c.SetCookie(
            Cookie{.name = "bad name", .value = "x", .path = "", .domain = "", .max_age = std::nullopt});
      }},
      "/p?state=a+b&x=%2B");
  std::ostringstream log;
  // Set before the run, because the domain message is logged while the handler executes.
  base::SetLogSink(&log);
  Context& c = run();
  base::SetLogSink(nullptr);
  auto cookies = c.response().headers.GetAll("set-cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0],
            "kv=a+b%3Bc; Path=/; Domain=example.com; Max-Age=3600; HttpOnly; Secure; SameSite=None");
  EXPECT_EQ(cookies[1], "kv=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_THAT(log.str(), ::testing::HasSubstr("dropping domain attribute"));
  // A plus in the query decodes to a blank, while %2B decodes to a literal plus.
  EXPECT_EQ(c.Query("state"), "a b");
  EXPECT_EQ(c.Query("x"), "+");
  EXPECT_EQ(c.GetQuery("none"), std::nullopt);

  // Cookies are looked up across both headers, whatever the case of the header name, and quotes
  // around a value are removed.
  c.request().headers.Add("Cookie", "other=1; kv=a+b%3Bc");
  c.request().headers.Add("cookie", "late=\"q\"");
  EXPECT_EQ(c.GetCookie("kv"), "a b;c");
  EXPECT_EQ(c.GetCookie("late"), "q");
  EXPECT_EQ(c.GetCookie("missing"), std::nullopt);

  c.Set("n", 7);
  c.Set("n", 8);  // replaces
  ASSERT_NE(c.GetAs<int>("n"), nullptr);
  EXPECT_EQ(*c.GetAs<int>("n"), 8);
  // Asking for a type other than the stored one gives null, not a conversion.
  EXPECT_EQ(c.GetAs<std::string>("n"), nullptr);
  EXPECT_EQ(c.Get("absent"), nullptr);
}

// The fields share one buffer: a value read from the same headers stays right
// while that buffer grows under it, Set and Remove leave the other fields and
// their order alone, and a line break in a field becomes a blank.
TEST(HeadersTest, FieldsShareOneBufferSafely) {
  Headers h;
  const std::string long_value(300, 'a');
  h.Add("Long", long_value);
  // Each Add reads its value from the headers it is adding to; twenty copies of 300 characters
  // make the buffer grow during the loop.
  for (int i = 0; i < 20; ++i) h.Add("Copy-" + std::to_string(i), h.Get("long"));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(h.Get("copy-" + std::to_string(i)), long_value) << i;
  h.Set("Long", h.Get("Copy-3"));
  h.Set("Copy-0", "short");
  h.Remove("Copy-1");
  // 21 fields less the removed one. Set moves a field to the end, so the order is Copy-2 to
  // Copy-19 at 0 to 17, then Long at 18 and Copy-0 at 19.
  ASSERT_EQ(h.size(), 20u);
  EXPECT_EQ(h.field(0).name, "Copy-2");
  EXPECT_EQ(h.field(18).name, "Long");
  EXPECT_EQ(h.field(18).value, long_value);
  EXPECT_EQ(h.field(19).value, "short");
  EXPECT_FALSE(h.Has("copy-1"));
  // The explicit length 18 keeps the zero byte and the z after it. CR, LF and the zero byte each
  // become one blank, in names as in values, so the text cannot start a second header.
  h.Add("Bad\r\nName", std::string_view("x\r\nSet-Cookie: y\0z", 18));
  EXPECT_EQ(h.Get("bad  name"), "x  Set-Cookie: y z");
}

}  // namespace
}  // namespace http
