/*
 * Opens a session in SetUp and checks what Logout does to it when given a live, ended, expired,
 * forged or missing token, and when the session store cannot be reached. The outcome is read from
 * the Set-Cookie headers, from the session store under id_, and from whether Profile and Token
 * still accept the access token. A refusal must leave both the session and the cookie as they
 * were.
 */
#include <gtest/gtest.h>

#include "redis/client.h"
#include "redis/options.h"
#include "redis/testing/redis_server.h"
#include "server/constants/messages.h"
#include "server/resolvers/resolver_test_support.h"
#include "server/resolvers/session_helpers.h"
#include "server/session/session.h"
#include "server/tokens/auth_token.h"

namespace keyvane::resolvers {
namespace {

constexpr std::int64_t kNow = 1'750'000'000;
// A browser knows a cookie by its name, domain and path, so these repeat the ones Login sets; with
// others the session cookie would stay. Max-Age=0 makes the browser drop it at once.
constexpr std::string_view kDeletingCookie =
    "keyvane=; Path=/; Domain=auth.example.com; Max-Age=0; HttpOnly; SameSite=None";

class LogoutTest : public testing::ResolverTest {
 protected:
  // The base fixture is set up first, as seeding and logging in rely on it. A fatal failure here
  // keeps the test body from running, so token_ is filled in whenever a body runs.
  void SetUp() override {
    ResolverTest::SetUp();
    jane_ = SeedUser("jane@example.com", "pw");
    id_ = std::to_string(jane_.ID);
    model::LoginInput input{"jane@example.com", "pw"};
    auto login = Serve(Request(), [&](const RequestContext& ctx) { return Login(ctx, input, kNow); });
    ASSERT_TRUE(login.result);
    token_ = *login.result->access_token;
  }

  static auto LogoutAt(http::Request request, std::int64_t now = kNow) {
    return Serve(std::move(request), [now](const RequestContext& ctx) { return Logout(ctx, now); });
  }

  db::User jane_;
  std::string id_;
  std::string token_;
};

TEST_F(LogoutTest, EndsTheSessionAndTheTokenNoLongerServes) {
  // Shows that there is a session to end; without this the empty text expected after the logout
  // would prove nothing.
  ASSERT_FALSE(session::GetToken(id_).empty());
  auto served = LogoutAt(WithCookie(token_));
  ASSERT_TRUE(served.result) << served.result.error().message();
  EXPECT_EQ(served.result->message, messages::kLoggedOut);
  EXPECT_EQ(served.SetCookies(), std::vector<std::string>{std::string(kDeletingCookie)});
  EXPECT_EQ(session::GetToken(id_), "");

  // The token still verifies for its hour, but no longer has a session behind it.
  auto profile = Serve(WithCookie(token_), [](const RequestContext& ctx) { return Profile(ctx, kNow); });
  ASSERT_FALSE(profile.result);
  EXPECT_EQ(profile.result.error().message(), messages::kUnauthorized);
  auto token = Serve(WithBearer(token_), [](const RequestContext& ctx) { return Token(ctx, kNow); });
  ASSERT_FALSE(token.result);
  EXPECT_EQ(token.result.error().message(), messages::kUnauthorized);

  // A new login of the same user is a session of its own: the old token stays refused.
  model::LoginInput input{"jane@example.com", "pw"};
  auto relogin = Serve(Request(), [&](const RequestContext& ctx) { return Login(ctx, input, kNow); });
  ASSERT_TRUE(relogin.result);
  EXPECT_EQ(Serve(WithCookie(token_), [](const RequestContext& ctx) { return Profile(ctx, kNow); })
                .result.error()
                .message(),
            messages::kUnauthorized);

  // Logging out again with the ended session's token succeeds and clears the
  // cookie again, but ends nothing: the new session serves on.
  for (int round = 0; round < 2; ++round) {
    auto again = LogoutAt(WithBearer(token_));
    ASSERT_TRUE(again.result) << again.result.error().message();
    EXPECT_EQ(again.result->message, messages::kLoggedOut);
    EXPECT_EQ(again.SetCookies(), std::vector<std::string>{std::string(kDeletingCookie)});
  }
  // The one session left is that of the new login; the old token reached Logout twice without
  // ending it.
  EXPECT_EQ(session::ListSessions(id_, kNow)->size(), 1u);
  EXPECT_FALSE(session::GetToken(id_).empty());
  EXPECT_TRUE(Serve(WithCookie(*relogin.result->access_token), [](const RequestContext& ctx) {
                return Profile(ctx, kNow);
              }).result);
}

TEST_F(LogoutTest, EndsEverySessionOfTheCaller) {
  model::LoginInput input{"jane@example.com", "pw"};
  auto second = Serve(Request(), [&](const RequestContext& ctx) { return Login(ctx, input, kNow); });
  ASSERT_TRUE(second.result);
  // The login in SetUp and the one above, both at kNow: a further login adds a session and leaves
  // the earlier one open.
  ASSERT_EQ(session::ListSessions(id_, kNow)->size(), 2u);
  ASSERT_TRUE(LogoutAt(WithCookie(token_)).result);
  EXPECT_EQ(session::ListSessions(id_, kNow)->size(), 0u);
  auto other = Serve(WithCookie(*second.result->access_token),
                     [](const RequestContext& ctx) { return Profile(ctx, kNow); });
  ASSERT_FALSE(other.result);
  EXPECT_EQ(other.result.error().message(), messages::kUnauthorized);
}

TEST_F(LogoutTest, InProductionTheDeletingCookieIsSecure) {
  // Switched on only after the login in SetUp, so it bears on the deleting cookie alone.
  settings_.Set(constants::IS_PROD, true);
  auto served = LogoutAt(WithCookie(token_));
  ASSERT_TRUE(served.result);
  const std::string secure_deleting_cookie =
      "keyvane=; Path=/; Domain=auth.example.com; Max-Age=0; HttpOnly; Secure; SameSite=None";
  EXPECT_EQ(served.SetCookies(), std::vector<std::string>{secure_deleting_cookie});
}

// The token with the first character of its signature changed.
std::string Forged(std::string token) {
  // The signature follows the last dot. All six bits of its first character count, whereas the
  // last character of a 32-byte signature has two spare bits, where a change might go unnoticed.
  char& c = token[token.rfind('.') + 1];
  // Writes "A" unless it is there already, so the character differs whatever the token was. The
  // token is a copy, and the caller's stays valid.
  c = c == 'A' ? 'B' : 'A';
  return token;
}

TEST_F(LogoutTest, RefusalsLeaveTheSessionAndTheCookie) {
  struct Case {
    const char* name;
    http::Request request;
    std::int64_t now;
    std::string_view error;
  } cases[] = {
      {"no token", Request(), kNow, messages::kUnauthorized},
      {"expired", WithCookie(token_), kNow + 3605, "token is expired by 5s"},
      {"forged", WithCookie(Forged(token_)), kNow, "signature is invalid"},
  };
  for (Case& c : cases) {
    // The access token runs out at kNow + 3600, so the row served at kNow + 3605 is 5 seconds
    // late, as its message says. The request is moved out of the row, which is why the loop takes
    // the rows by non-const reference.
    auto served = LogoutAt(std::move(c.request), c.now);
    ASSERT_FALSE(served.result) << c.name;
    EXPECT_EQ(served.result.error().message(), c.error) << c.name;
    EXPECT_TRUE(served.SetCookies().empty()) << c.name;
    // The rows share the session from SetUp, so one wrongly ended by a row would also fail the
    // rows after it.
    EXPECT_FALSE(session::GetToken(id_).empty()) << c.name;
  }
}

TEST_F(LogoutTest, AnUnreachableSessionStoreIsNoLogout) {
  auto options = redis::ParseURL("redis://127.0.0.1:" + std::to_string(redis::testing::FreePort()) + "/0");
  auto client = redis::Client::Create(*options);
  ASSERT_TRUE(client);
  // Put in place after the login, so only the logout meets the unreachable store.
  session::SessionStoreObj.redis_store = std::make_shared<session::RedisStore>(std::move(*client));

  auto served = LogoutAt(WithCookie(token_));
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), messages::kSessionStoreUnavailable);
  EXPECT_TRUE(served.SetCookies().empty()) << "the cookie stays";
  // It is the reading that fails: Logout asks whether the session is live before it ends anything,
  // and stops there.
  EXPECT_NE(Log().find("Error reading redis session:"), std::string::npos) << Log();
}

}  // namespace
}  // namespace keyvane::resolvers
