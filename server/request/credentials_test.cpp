/*
 * Feeds hand-built requests to GetAuthToken and checks the token, the error and the debug line of
 * the fallback to the header. The fixture sets the cookie name and sends the log into a string
 * stream, which the table test empties before each case. The other tests change settings first,
 * then build their contexts, and the last carries a signed token out through Set-Cookie and back
 * in through Cookie.
 */
#include "server/request/credentials.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_format.h"
#include "http/context.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/constants/scoped_settings.h"
#include "server/cookies/cookie.h"
#include "server/tokens/auth_token.h"

namespace keyvane::request {
namespace {

// GetAuthToken over real request contexts, with the log captured.
class GetAuthTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.Set(constants::COOKIE_NAME, "keyvane");
    base::SetLogSink(&log_);
    base::SetLogLevel(base::LogLevel::kDebug);  // the debugging lines are checked too
  }
  // Must detach the sink, because it points at log_, which is destroyed with the fixture soon
  // after. The level goes to kInfo whatever it was before SetUp.
  void TearDown() override {
    base::SetLogSink(nullptr);
    base::SetLogLevel(base::LogLevel::kInfo);
  }

  std::ostringstream log_;
  constants::ScopedSettings settings_;
};

TEST_F(GetAuthTokenTest, CookieFirstThenTheBearerRule) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    // Being empty does not mean failure: the "Bearer " case expects an empty token with `fails`
    // false.
    std::string_view token;  // empty with `fails`: messages::kUnauthorized
    bool fails;
    bool logs;  // "cookie not found checking headers"
  } cases[] = {
      {{{"Cookie", "keyvane=from-cookie"}}, "from-cookie", false, false},
      {{{"Cookie", "a=1; keyvane=from-cookie"}, {"Authorization", "Bearer from-header"}},
       "from-cookie",
       false,
       false},
      {{{"Cookie", "keyvane="}, {"Authorization", "Bearer from-header"}}, "from-header", false, true},
      {{{"Cookie", "other=x"}, {"Authorization", "Bearer from-header"}}, "from-header", false, true},
      {{{"Authorization", "Bearer abc.def.ghi"}}, "abc.def.ghi", false, true},
      {{{"authorization", "Bearer abc"}}, "abc", false, true},
      {{{"Authorization", "bearer abc"}}, "bearer abc", false, true},
      {{{"Authorization", "BEARER abc"}}, "BEARER abc", false, true},
      {{{"Authorization", "Bearer"}}, "Bearer", false, true},
      {{{"Authorization", "Bearer "}}, "", false, true},
      {{{"Authorization", "Bearer  two"}}, " two", false, true},
      {{{"Authorization", "abc.def.ghi"}}, "abc.def.ghi", false, true},
      {{{"Authorization", "Bearer first"}, {"Authorization", "Bearer second"}}, "first", false, true},
      {{}, "", true, true},
      {{{"Authorization", ""}}, "", true, true},
      {{{"Cookie", "keyvane="}}, "", true, true},
  };
  for (const Case& c : cases) {
    // Without this, the line logged by an earlier case would satisfy the search for every later
    // one.
    log_.str("");
    http::Request request;
    std::string label;
    // Headers are added in order and repeated names are kept, which lets the "first" and "second"
    // case check that the first Authorization wins.
    for (const auto& [name, value] : c.headers) {
      request.headers.Add(name, value);
      label += name + ": " + value + " | ";
    }
    http::Context ctx(std::move(request), nullptr);
    base::Result<std::string> token = GetAuthToken(ctx);
    if (c.fails) {
      ASSERT_FALSE(token.has_value()) << label;
      EXPECT_EQ(token.error().message(), messages::kUnauthorized) << label;
    } else {
      ASSERT_TRUE(token.has_value()) << label;
      EXPECT_EQ(*token, c.token) << label;
    }
    // Compared in both directions, so a line logged when the cookie was used fails too. The
    // leading space and the newline tie the text to the end of a log line.
    EXPECT_EQ(log_.str().find(" cookie not found checking headers\n") != std::string::npos, c.logs) << label;
  }
}

TEST_F(GetAuthTokenTest, CookieNameComesFromTheSetting) {
  // Replaces the name from SetUp, so the "keyvane" cookie below is now just another cookie and
  // must be passed over. The %2B in the value must come back as "+".
  settings_.Set(constants::COOKIE_NAME, "session");
  http::Request request;
  request.headers.Add("Cookie", "keyvane=wrong; session=right%2Bone");
  http::Context ctx(std::move(request), nullptr);
  EXPECT_EQ(GetAuthToken(ctx).value_or("?"), "right+one");
  EXPECT_EQ(cookies::GetCookie(ctx).value_or("?"), "right+one");

  // GetCookie reports a missing cookie as not found, an error that GetAuthToken does not pass on.
  http::Context without(http::Request{}, nullptr);
  base::Result<std::string> missing = cookies::GetCookie(without);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());
}

// What SetCookie writes comes back through GetAuthToken as the same token.
TEST_F(GetAuthTokenTest, TokenRoundTripsThroughTheCookie) {
  settings_.Set(constants::JWT_SECRET, "unit-test-secret");
  settings_.Set(constants::JWT_TYPE, "HS256");
  auto made =
      tokens::CreateAuthToken({"ann@example.com", "42"}, enums::TokenType::kAccessToken, 1'766'000'000);
  ASSERT_TRUE(made.has_value());

  http::Request first;
  first.headers.Add("Host", "example.com");
  http::Context answer(std::move(first), nullptr);
  cookies::SetCookie(answer, made->token);
  const std::string line(answer.response().headers.Get("Set-Cookie"));
  // A client sends back only the name and value, so attributes are cut: "keyvane=abc; Path=/"
  // becomes "keyvane=abc". With no ';' the whole line is kept.
  const std::string pair = line.substr(0, line.find(';'));

  http::Request next;
  next.headers.Add("Cookie", pair);
  http::Context request(std::move(next), nullptr);
  base::Result<std::string> token = GetAuthToken(request);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, made->token);
  // Relies on the JWT settings made above still being in force, and passes the same number that
  // CreateAuthToken was given.
  EXPECT_TRUE(tokens::VerifyAuthToken(*token, 1'766'000'000).ok());
}

}  // namespace
}  // namespace keyvane::request
