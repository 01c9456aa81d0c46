/*
 * Serves Profile at a fixed time and checks the user it returns, then the order in which it
 * refuses. The fixture stores one user and logs her in; the tests make access tokens that all
 * carry that session's sid_ but differ in email, id or age. A refusal can thus be traced to the
 * claims that were changed, since the session stays live until the last step of the refusals ends
 * it.
 */
#include <gtest/gtest.h>

#include "server/constants/messages.h"
#include "server/resolvers/resolver_test_support.h"
#include "server/resolvers/session_helpers.h"
#include "server/session/session.h"
#include "server/tokens/auth_token.h"

namespace keyvane::resolvers {
namespace {

// Fixed, so that an age quoted in an error message comes out exact.
constexpr std::int64_t kNow = 1'750'000'000;

class ProfileTest : public testing::ResolverTest {
 protected:
  void SetUp() override {
    ResolverTest::SetUp();
    jane_ = SeedUser("jane@example.com", "", "basic_auth");
    id_ = std::to_string(jane_.ID);
    sid_ = SidOf(LogIn(jane_, kNow - 60));
  }

  // An access token of jane's session made at `made_at` (valid one hour from then).
  std::string AccessToken(std::string email, std::string id, std::int64_t made_at = kNow) const {
    auto made = tokens::CreateAuthToken({std::move(email), std::move(id)}, enums::TokenType::kAccessToken,
                                        sid_, made_at);
    EXPECT_TRUE(made);
    return made->token;
  }

  static auto ProfileOf(http::Request request) {
    return Serve(std::move(request), [](const RequestContext& ctx) { return Profile(ctx, kNow); });
  }

  db::User jane_;
  std::string id_, sid_;
};

TEST_F(ProfileTest, GivesTheUserWithAllNineFields) {
  auto served = ProfileOf(WithBearer(AccessToken(jane_.Email, id_)));
  ASSERT_TRUE(served.result) << served.result.error().message();
  const model::User& u = *served.result;
  EXPECT_EQ(u.id, id_);
  EXPECT_EQ(u.email, "jane@example.com");
  EXPECT_EQ(u.signup_method, "basic_auth");
  EXPECT_EQ(u.first_name, "Jane");
  EXPECT_EQ(u.last_name, "");
  EXPECT_EQ(u.email_verified_at, testing::kVerifiedAt);
  EXPECT_EQ(u.image, "https://img.example.com/jane.png");
  EXPECT_EQ(u.created_at, jane_.CreatedAt);
  EXPECT_EQ(u.updated_at, jane_.UpdatedAt);
  EXPECT_TRUE(served.SetCookies().empty());
}

// A token made at kNow - 3601 ran out at kNow - 1, hence "by 1s". The two ghost cases differ only
// in id: "999" fails at the session check, while jane's id passes it and fails at the record
// lookup.
TEST_F(ProfileTest, Refusals) {
  struct Case {
    const char* name;
    http::Request request;
    std::string_view error;
  } cases[] = {
      {"no token", Request(), messages::kUnauthorized},
      {"expired", WithCookie(AccessToken(jane_.Email, id_, kNow - 3601)), "token is expired by 1s"},
      // The session is checked under the token's "id" before the record is looked up.
      {"no session, no record", WithCookie(AccessToken("ghost@example.com", "999")), messages::kUnauthorized},
      {"session of another id", WithCookie(AccessToken(jane_.Email, "424242")), messages::kUnauthorized},
      {"session, no record", WithCookie(AccessToken("ghost@example.com", id_)), messages::kRecordNotFound},
  };
  for (Case& c : cases) {
    // The request is moved out of the table, so the cases are not const and each is served once.
    auto served = ProfileOf(std::move(c.request));
    ASSERT_FALSE(served.result) << c.name;
    EXPECT_EQ(served.result.error().message(), c.error) << c.name;
  }
  // A valid token of a session that has ended.
  ASSERT_TRUE(session::EndUserSessions(id_, "", false, kNow));
  // This token is still within its hour; the ended session alone must be enough to refuse it.
  auto ended = ProfileOf(WithCookie(AccessToken(jane_.Email, id_)));
  ASSERT_FALSE(ended.result);
  EXPECT_EQ(ended.result.error().message(), messages::kUnauthorized);
}

}  // namespace
}  // namespace keyvane::resolvers
