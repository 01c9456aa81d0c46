/*
 * Checks how a resolver's context leads back to the HTTP context of its request, and which time
 * that request sees. RequestContextMiddleware runs first in a handler chain and stores the value;
 * a later handler reads it with RequestContextOf, and RequestContextFromContext unwraps it to a
 * pointer or fails with one of two messages. RequestTime takes the same value.
 */
#include "server/request/request_context.h"

#include <gtest/gtest.h>

#include <vector>

#include "jwt/jwt.h"
#include "server/constants/messages.h"

namespace keyvane::request {
namespace {

TEST(RequestContextTest, TheMiddlewareMakesTheContextReachable) {
  http::Context c(http::Request{}, nullptr);
  RequestContext seen;
  http::HandlersChain chain{RequestContextMiddleware(),
                            [&](http::Context& ctx) { seen = RequestContextOf(ctx); }};
  c.SetHandlers(&chain);
  c.Next();
  auto got = RequestContextFromContext(seen);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, &c);
}

// The clock is read once, by the middleware; every later reader of the
// request's time gets that reading. A context it did not make reads the clock.
TEST(RequestContextTest, TheRequestTimeIsReadOnceByTheMiddleware) {
  // Static storage, because the middleware's lambda captures nothing and could not reach an
  // ordinary local.
  static int readings = 0;
  http::Context c(http::Request{}, nullptr);
  std::vector<std::int64_t> seen;
  http::HandlersChain chain{
      RequestContextMiddleware([]() -> std::int64_t { return 1'700'000'000 + readings++; }),
      [&](http::Context& ctx) {
        const RequestContext context = RequestContextOf(ctx);
        // If the second call read the clock again, it would give 1'700'000'001.
        seen = {RequestTime(context), RequestTime(context)};
      }};
  c.SetHandlers(&chain);
  c.Next();
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1'700'000'000, 1'700'000'000}));
  EXPECT_EQ(readings, 1);

  http::Context plain(http::Request{}, nullptr);  // no middleware ran for it
  const std::int64_t before = jwt::UnixNow();
  EXPECT_GE(RequestTime(RequestContext(&plain)), before);
  EXPECT_GE(RequestTime(RequestContext()), before);
}

TEST(RequestContextTest, Errors) {
  // A context may hold the pointer itself or a ContextValues map searched by key. Only a value of
  // another type under the right key is a "wrong" context; a bare 42, a null pointer and a missing
  // key count as none.
  struct Case {
    const char* name;
    RequestContext ctx;
    std::string_view error;
  } cases[] = {
      {"empty", RequestContext(), messages::kNoRequestContext},
      {"no values", RequestContext(42), messages::kNoRequestContext},
      {"null context", RequestContext(static_cast<http::Context*>(nullptr)), messages::kNoRequestContext},
      {"key absent", ContextValues{{"other", 1}}, messages::kNoRequestContext},
      {"wrong type", ContextValues{{std::string(kRequestContextKey), std::string("x")}},
       messages::kWrongRequestContext},
  };
  for (const Case& c : cases) {
    auto got = RequestContextFromContext(c.ctx);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

TEST(RequestContextTest, WithoutTheMiddlewareTheContextIsEmpty) {
  http::Context c(http::Request{}, nullptr);
  EXPECT_FALSE(RequestContextOf(c).has_value());
}

}  // namespace
}  // namespace keyvane::request
