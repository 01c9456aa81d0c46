/*
 * Checks the exact Set-Cookie text and the log output of setting and deleting the cookie, then
 * that parallel writers lose none. The fixture fixes the cookie's name and sends the log to a
 * string at debug level. The tests build a request from a Host header, call the writers and read
 * the lines back from the response.
 */
#include "server/cookies/cookie.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/log_format.h"
#include "http/context.h"
#include "server/constants/constants.h"
#include "server/constants/scoped_settings.h"

namespace keyvane::cookies {
namespace {

class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected lines below spell out this name, so it can't be left to whatever the process
    // has set.
    settings_.Set(constants::COOKIE_NAME, "keyvane");
    base::SetLogSink(&log_);
    base::SetLogLevel(base::LogLevel::kDebug);  // the debugging lines are checked too
  }
  void TearDown() override {
    // The logger was given the address of log_, which is destroyed with the fixture, so the sink
    // is replaced before that. settings_ needs no step here: its destructor restores the values.
    base::SetLogSink(nullptr);
    base::SetLogLevel(base::LogLevel::kInfo);
  }

  static http::Request WithHost(std::string_view host) {
    http::Request request;
    request.headers.Add("Host", host);
    return request;
  }

  std::ostringstream log_;
  constants::ScopedSettings settings_;
};

TEST_F(CookieTest, AttributesOfSetAndDelete) {
  struct Case {
    std::string_view host;
    bool prod;
    bool remove;
    std::string_view set_cookie;
    std::string_view log;  // expected somewhere in the log; empty: the log stays empty
  } cases[] = {
      {"app.example.com:8080", false, false,
       "keyvane=tok.en_-1; Path=/; Domain=app.example.com; Max-Age=3600; HttpOnly; Secure; SameSite=None",
       "=> host app.example.com\n"},
      {"app.example.com:8080", true, false,
       "keyvane=tok.en_-1; Path=/; Domain=app.example.com; Max-Age=3600; HttpOnly; Secure; SameSite=None",
       "=> host app.example.com\n"},
      {"localhost:8080", false, false,
       "keyvane=tok.en_-1; Path=/; Domain=localhost; Max-Age=3600; HttpOnly; Secure; SameSite=None",
       "=> host localhost\n"},
      {"127.0.0.1", false, false,
       "keyvane=tok.en_-1; Path=/; Domain=127.0.0.1; Max-Age=3600; HttpOnly; Secure; SameSite=None",
       "=> host 127.0.0.1\n"},
      // An IPv6 literal is no cookie domain: left out, and the HTTP layer says so.
      {"[::1]:8080", false, false, "keyvane=tok.en_-1; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=None",
       "dropping domain attribute"},
      {"app.example.com:8080", false, true,
       "keyvane=; Path=/; Domain=app.example.com; Max-Age=0; HttpOnly; SameSite=None", ""},
      {"app.example.com:8080", true, true,
       "keyvane=; Path=/; Domain=app.example.com; Max-Age=0; HttpOnly; Secure; SameSite=None", ""},
  };
  for (const Case& c : cases) {
    log_.str("");
    // Every pass remembers the value left by the one before. Undone latest first, the chain ends
    // at the value in force before the test.
    settings_.Set(constants::IS_PROD, c.prod);
    http::Context ctx(WithHost(c.host), nullptr);
    if (c.remove) {
      DeleteCookie(ctx);
    } else {
      SetCookie(ctx, "tok.en_-1");
    }
    const auto lines = ctx.response().headers.GetAll("Set-Cookie");
    ASSERT_EQ(lines.size(), 1u) << c.host;
    EXPECT_EQ(lines[0], c.set_cookie) << c.host << (c.remove ? " delete" : " set") << (c.prod ? " prod" : "");
    if (c.log.empty()) {
      // Deleting writes nothing to the log, even at debug level.
      EXPECT_EQ(log_.str(), "") << c.host;
    } else {
      EXPECT_NE(log_.str().find(c.log), std::string::npos) << c.host << ": " << log_.str();
    }
  }
}

// Root fields of one query may set cookies at the same time.
TEST_F(CookieTest, ConcurrentWritersEachAddTheirCookie) {
  http::Context ctx(WithHost("example.com"), nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&ctx, i] {
      for (int j = 0; j < 50; ++j) {
        // Of j = 0 to 49, the 25 odd values set and the 25 even ones delete, so both writers
        // contend for the same response.
        if (j % 2)
          SetCookie(ctx, "t" + std::to_string(i));
        else
          DeleteCookie(ctx);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 8 threads times 50 calls: cookies of the same name are appended, not merged, so a lost update
  // would show as fewer than 400.
  EXPECT_EQ(ctx.response().headers.GetAll("Set-Cookie").size(), 400u);
}

}  // namespace
}  // namespace keyvane::cookies
