#include "server/request/request_context.h"

#include <gtest/gtest.h>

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

TEST(RequestContextTest, Errors) {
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
