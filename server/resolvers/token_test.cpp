#include <gtest/gtest.h>

#include <thread>

#include "server/constants/messages.h"
#include "server/resolvers/resolver_test_support.h"
#include "server/resolvers/session_helpers.h"
#include "server/session/session.h"
#include "server/tokens/auth_token.h"

namespace keyvane::resolvers {
namespace {

constexpr std::int64_t kNow = 1'750'000'000;

class TokenTest : public testing::ResolverTest {
 protected:
  void SetUp() override {
    ResolverTest::SetUp();
    jane_ = SeedUser("jane@example.com", "", "basic_auth,github");
    id_ = std::to_string(jane_.ID);
    sid_ = SidOf(LogIn(jane_, kNow - 2 * 86400));
  }

  // An access token of jane's session for `email`/`id` with `left` seconds to go at kNow.
  std::string AccessToken(std::int64_t left, std::string email, std::string id, std::string_view sid) const {
    auto made = tokens::CreateAuthToken({std::move(email), std::move(id)}, enums::TokenType::kAccessToken,
                                        sid, kNow - tokens::kAccessTokenLifetimeSeconds + left);
    EXPECT_TRUE(made);
    return made->token;
  }
  std::string AccessToken(std::int64_t left, std::string email, std::string id) const {
    return AccessToken(left, std::move(email), std::move(id), sid_);
  }
  std::string AccessToken(std::int64_t left) const { return AccessToken(left, jane_.Email, id_); }

  static auto RenewAt(http::Request request) {
    return Serve(std::move(request), [](const RequestContext& ctx) { return Token(ctx, kNow); });
  }

  db::User jane_;
  std::string id_, sid_;
};

TEST_F(TokenTest, RenewsWithFiveMinutesOrLessLeft) {
  struct Case {
    std::int64_t left;  // seconds until "exp" at kNow
    bool renewed;
  } cases[] = {
      {600, false},    // 10 minutes
      {301, false},    // just over 5.0 minutes
      {300, true},     // exactly 5.0 minutes
      {240, true},     // 4 minutes
      {0, true},       // expires this very second (still valid)
      {-1, true},      // expired a second ago
      {-86400, true},  // expired yesterday
  };
  for (const Case& c : cases) {
    const std::string presented = AccessToken(c.left);
    auto served = RenewAt(WithCookie(presented));
    ASSERT_TRUE(served.result) << c.left << ": " << served.result.error().message();
    const model::AuthResponse& r = *served.result;
    EXPECT_EQ(r.message, messages::kTokenVerified);
    if (c.renewed) {
      EXPECT_NE(r.access_token, presented) << c.left;
      EXPECT_EQ(r.access_token_expires_at, kNow + 3600) << c.left;
      auto claims = tokens::VerifyAuthToken(*r.access_token, kNow);
      EXPECT_TRUE(claims.ok()) << c.left;
      EXPECT_EQ(claims.claims.token_type, "access_token");
      EXPECT_EQ(claims.claims.id, id_);
      EXPECT_EQ(claims.claims.sid, sid_) << "renewed within its session";
    } else {
      EXPECT_EQ(r.access_token, presented) << c.left;
      EXPECT_EQ(r.access_token_expires_at, kNow + c.left) << c.left;
    }
    // The cookie is sent again either way, with a fresh hour.
    ASSERT_EQ(served.SetCookies().size(), 1u) << c.left;
    const std::string prefix =
        "keyvane=" + *r.access_token + "; Path=/; Domain=auth.example.com; Max-Age=3600;";
    EXPECT_TRUE(served.SetCookies()[0].starts_with(prefix)) << served.SetCookies()[0];
  }
}

TEST_F(TokenTest, UserHasSevenFields) {
  auto served = RenewAt(WithBearer(AccessToken(1800)));
  ASSERT_TRUE(served.result) << served.result.error().message();
  const model::User& u = served.result->user.value();
  EXPECT_EQ(u.id, id_);
  EXPECT_EQ(u.email, "jane@example.com");
  EXPECT_EQ(u.signup_method, "") << "left out";
  EXPECT_FALSE(u.email_verified_at.has_value()) << "left out";
  EXPECT_EQ(u.first_name, "Jane");
  EXPECT_EQ(u.last_name, "");
  EXPECT_EQ(u.image, "https://img.example.com/jane.png");
  EXPECT_EQ(u.created_at, jane_.CreatedAt);
  EXPECT_EQ(u.updated_at, jane_.UpdatedAt);
}

TEST_F(TokenTest, Refusals) {
  std::string other_secret_fresh, other_secret_expired;
  {
    constants::ScopedSettings other_key;
    other_key.Set(constants::JWT_SECRET, "another secret");
    other_secret_fresh = AccessToken(1800);
    other_secret_expired = AccessToken(-600);
  }
  struct Case {
    const char* name;
    http::Request request;
    std::string_view error;
  } cases[] = {
      {"no token", Request(), messages::kUnauthorized},
      {"another secret", WithCookie(other_secret_fresh), "signature is invalid"},
      {"another secret, expired", WithCookie(other_secret_expired), "signature is invalid"},
      {"malformed", WithBearer("not.a-token"), "token contains an invalid number of segments"},
      // The record is looked up before the session is checked: no record, no session, the store's error.
      {"unknown address", WithCookie(AccessToken(1800, "ghost@example.com", "999")),
       messages::kRecordNotFound},
  };
  for (Case& c : cases) {
    auto served = RenewAt(std::move(c.request));
    ASSERT_FALSE(served.result) << c.name;
    EXPECT_EQ(served.result.error().message(), c.error) << c.name;
    EXPECT_TRUE(served.SetCookies().empty()) << c.name;
  }
}

TEST_F(TokenTest, AnEndedSessionsTokenIsRefusedValidOrExpired) {
  ASSERT_TRUE(session::EndUserSessions(id_, "", false, kNow));
  for (std::int64_t left : {1800, -60}) {
    auto served = RenewAt(WithCookie(AccessToken(left)));
    ASSERT_FALSE(served.result) << left;
    EXPECT_EQ(served.result.error().message(), messages::kUnauthorized);
    EXPECT_TRUE(served.SetCookies().empty());
  }
}

TEST_F(TokenTest, ARecordOfAnotherIdIsRefused) {
  // A token whose "id" claim is not the id of the record its address finds
  // (the address has passed to another user) renews nothing.
  auto served = RenewAt(WithCookie(AccessToken(1800, "jane@example.com", "424242")));
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), messages::kUnauthorized);
  EXPECT_TRUE(served.SetCookies().empty());
}

// A token made before sessions had ids, while the user's latest sign-in is as
// old: accepted until it expires, renewed at once into a session of its own,
// and refused afterwards (the entry now holds a refresh token with a "sid").
TEST_F(TokenTest, ATokenWithoutSessionIdIsRenewedIntoASessionOnce) {
  ASSERT_TRUE(session::EndUserSessions(id_, "", false, kNow));
  auto legacy_refresh =
      tokens::CreateAuthToken({jane_.Email, id_}, enums::TokenType::kRefreshToken, kNow - 600);
  ASSERT_TRUE(session::SetToken(id_, legacy_refresh->token));

  // Expired: never renewed.
  auto expired = RenewAt(WithCookie(AccessToken(-1, jane_.Email, id_, "")));
  ASSERT_FALSE(expired.result);
  EXPECT_EQ(expired.result.error().message(), messages::kUnauthorized);

  const std::string legacy = AccessToken(1800, jane_.Email, id_, "");
  auto served = RenewAt(WithCookie(legacy));
  ASSERT_TRUE(served.result) << served.result.error().message();
  const std::string sid = SidOf(*served.result->access_token);
  EXPECT_TRUE(session::IsSessionId(sid)) << *served.result->access_token;
  EXPECT_EQ(served.result->access_token_expires_at, kNow + 3600);
  auto sessions = session::ListSessions(id_, kNow);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].id, sid);
  EXPECT_EQ(SidOf(session::GetToken(id_)), sid);

  auto again = RenewAt(WithCookie(legacy));
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error().message(), messages::kUnauthorized);
  EXPECT_TRUE(RenewAt(WithCookie(*served.result->access_token)).result);
}

// Two root fields `token` of one query run at the same time on one response.
TEST_F(TokenTest, TwoConcurrentCallsOnOneResponseAgree) {
  for (std::int64_t left : {1800, 120}) {
    auto served = Serve(WithCookie(AccessToken(left)), [](const RequestContext& ctx) {
      base::Result<model::AuthResponse> a, b;
      std::thread first([&] { a = Token(ctx, kNow); });
      std::thread second([&] { b = Token(ctx, kNow); });
      first.join();
      second.join();
      return std::make_pair(std::move(a), std::move(b));
    });
    auto& [a, b] = served.result;
    ASSERT_TRUE(a && b) << left;
    EXPECT_EQ(a->access_token, b->access_token) << left;
    EXPECT_EQ(a->access_token_expires_at, b->access_token_expires_at) << left;
    const std::vector<std::string> cookies = served.SetCookies();
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0], cookies[1]);
    EXPECT_TRUE(cookies[0].starts_with("keyvane=" + *a->access_token + ";")) << cookies[0];
  }
}

}  // namespace
}  // namespace keyvane::resolvers
