/*
 * Puts the resolvers that need a signed-in caller, and the helpers beneath them, to seeded users,
 * and checks which requests are refused, with what message, and what the refusal leaves in the
 * session store, the user's row and the cookies. The fixture seeds one user before each test. A
 * table of named calls, reduced to one status type, lets a loop send the same request to several
 * resolvers. Most requests go through Serve, which hands back the resolver's result together with
 * the cookies of the response.
 */
#include "server/resolvers/session_helpers.h"

#include <gtest/gtest.h>

#include <functional>

#include "redis/client.h"
#include "redis/options.h"
#include "redis/testing/redis_server.h"
#include "server/constants/messages.h"
#include "server/resolvers/resolver_test_support.h"
#include "server/session/session.h"
#include "server/tokens/auth_token.h"
#include "server/tokens/verification_token.h"

namespace keyvane::resolvers {
namespace {

constexpr std::int64_t kNow = 1'750'000'000;

class SessionHelpersTest : public testing::ResolverTest {
 protected:
  void SetUp() override {
    ResolverTest::SetUp();
    jane_ = SeedUser("jane@example.com", "pw");
    id_ = std::to_string(jane_.ID);
  }

  db::User jane_;
  // Jane's id in decimal: the "id" claim of her tokens and the key of her entry in the session
  // store.
  std::string id_;
};

// The three resolvers that need the caller's access token, by name.
struct NeedsSession {
  const char* name;
  std::function<base::Status(const RequestContext&)> call;
};
// Wraps a call whose result type differs from resolver to resolver into one that keeps just
// success or the error, so that all of them fit one table. The callable is copied into the
// wrapper, but what it captures by reference must outlive the wrapper.
template <class F>
std::function<base::Status(const RequestContext&)> Status(F f) {
  return [f](const RequestContext& ctx) -> base::Status {
    auto r = f(ctx);
    if (!r) return base::Fail(r.error());
    return {};
  };
}
// These calls are bound to kNow, so a token used with them must be valid at that time; a test that
// runs at another time builds a table of its own.
const NeedsSession kNeedsSession[] = {
    {"logout", Status([](const RequestContext& ctx) { return Logout(ctx, kNow); })},
    {"token", Status([](const RequestContext& ctx) { return Token(ctx, kNow); })},
    {"profile", Status([](const RequestContext& ctx) { return Profile(ctx, kNow); })},
};

TEST_F(SessionHelpersTest, OnlyAnAccessTokenOpensTheSession) {
  // Each is signed with the right key for jane, who has a live session.
  ASSERT_TRUE(session::SetToken(id_, "live"));
  auto refresh = tokens::CreateAuthToken({jane_.Email, id_}, enums::TokenType::kRefreshToken, kNow);
  auto verification =
      tokens::CreateVerificationToken(jane_.Email, "basic_auth_signup", "auth.example.com", kNow);
  // The type claim stays unset while the expiry lies ten minutes ahead, so neither expiry nor
  // signature can be the reason for the refusal.
  tokens::UserAuthClaim untyped;
  untyped.exp = kNow + 600;
  untyped.email = jane_.Email;
  untyped.id = id_;
  auto no_type = jwt::Sign("HS256", untyped.ToJson(), testing::kJwtSecret);
  ASSERT_TRUE(refresh && verification && no_type);

  // A single refusal would not do: the type check has to hold for each of the three tokens in each
  // of the three resolvers, nine calls in all.
  for (const std::string& token : {refresh->token, *verification, *no_type}) {
    for (const NeedsSession& r : kNeedsSession) {
      auto served = Serve(WithCookie(token), r.call);
      ASSERT_FALSE(served.result) << r.name;
      EXPECT_EQ(served.result.error().message(), messages::kUnauthorized) << r.name;
      EXPECT_TRUE(served.SetCookies().empty()) << r.name;
    }
  }
  EXPECT_EQ(session::GetToken(id_), "live") << "a refused logout deletes nothing";
}

// An address passes to another user: the first changes it, a second person
// signs up with the old one. A token the first still holds names that address
// and the first user's id; it must not act for the second.
TEST_F(SessionHelpersTest, ATokenWhoseAddressNowBelongsToAnotherUserIsRefused) {
  const db::User second = SeedUser("second@example.com", "pw");
  // A live session of the address's former owner, and one of jane's.
  db::User former_owner;
  // An id that belongs to neither seeded user. The record is not saved; it serves to make a token
  // that pairs jane's address with a foreign id. CallerRecord then finds jane by the address and
  // refuses because her id text differs from the claim.
  former_owner.ID = second.ID + 1000;
  former_owner.Email = jane_.Email;
  const std::int64_t now = jwt::UnixNow();
  // Logging in gives this token a live session, so the refusal below comes from the comparison of
  // ids and not from a missing session.
  const std::string stale = LogIn(former_owner, now);
  const std::string own = LogIn(jane_, now);
  model::UpdateProfileInput rename;
  rename.first_name = "Mallory";
  const NeedsSession calls[] = {
      {"token", Status([now](const RequestContext& ctx) { return Token(ctx, now); })},
      {"profile", Status([now](const RequestContext& ctx) { return Profile(ctx, now); })},
      {"updateProfile",
       Status([&rename, now](const RequestContext& ctx) { return UpdateProfile(ctx, rename, now); })},
  };
  for (const NeedsSession& r : calls) {
    auto served = Serve(WithBearer(stale), r.call);
    ASSERT_FALSE(served.result) << r.name;
    EXPECT_EQ(served.result.error().message(), messages::kUnauthorized) << r.name;
    EXPECT_TRUE(served.SetCookies().empty()) << r.name;
  }
  // The refused updateProfile carried "Mallory"; had it acted for the address's present owner,
  // jane's row would show that name.
  EXPECT_EQ(db::Mgr->GetUserByEmail(jane_.Email)->FirstName, "Jane");
  // The owner's own token still works.
  EXPECT_TRUE(Serve(WithBearer(own), calls[1].call).result);
}

// A session store that cannot be read: the reading resolvers answer as for no
// session, the ones that go on to end sessions give the store's error.
TEST_F(SessionHelpersTest, AnUnreadableSessionIsUnauthorizedUnlessSessionsWouldEnd) {
  // The log-in has to come before the store is replaced, because it writes the session itself.
  const std::string token = LogIn(jane_, kNow);
  // The client is made for a port picked as free, and making it succeeds; the failure shows when a
  // resolver tries to read the session.
  auto options = redis::ParseURL("redis://127.0.0.1:" + std::to_string(redis::testing::FreePort()) + "/0");
  auto client = redis::Client::Create(*options);
  ASSERT_TRUE(client);
  session::SessionStoreObj.redis_store = std::make_shared<session::RedisStore>(std::move(*client));

  model::UpdateProfileInput rename;
  rename.first_name = "Janet";
  const model::RevokeSessionInput revoke{.id = SidOf(token)};
  // The expected error follows the UnreadableSession choice: RevokeSession passes kStoreError to
  // LiveCaller, while Sessions leaves the default, kUnauthorized.
  struct Case {
    NeedsSession resolver;
    std::string_view error;
  } cases[] = {
      {{"profile", Status([](const RequestContext& ctx) { return Profile(ctx, kNow); })},
       messages::kUnauthorized},
      {{"sessions", Status([](const RequestContext& ctx) { return Sessions(ctx, kNow); })},
       messages::kUnauthorized},
      {{"updateProfile", Status([&](const RequestContext& ctx) { return UpdateProfile(ctx, rename, kNow); })},
       messages::kUnauthorized},
      {{"revokeSession", Status([&](const RequestContext& ctx) { return RevokeSession(ctx, revoke, kNow); })},
       messages::kSessionStoreUnavailable},
      {{"logout", Status([](const RequestContext& ctx) { return Logout(ctx, kNow); })},
       messages::kSessionStoreUnavailable},
  };
  for (const Case& c : cases) {
    auto served = Serve(WithCookie(token), c.resolver.call);
    ASSERT_FALSE(served.result) << c.resolver.name;
    EXPECT_EQ(served.result.error().message(), c.error) << c.resolver.name;
    // No cookie header also means that the failed logout did not clear the client's cookie, so the
    // client still holds its token and can try again.
    EXPECT_TRUE(served.SetCookies().empty()) << c.resolver.name;
  }
  EXPECT_EQ(db::Mgr->GetUserByEmail(jane_.Email)->FirstName, "Jane");
}

TEST_F(SessionHelpersTest, WithoutTheRequestContextEveryResolverFails) {
  const RequestContext none;
  const model::LoginInput input{"jane@example.com", "pw"};
  EXPECT_EQ(Login(none, input, kNow).error().message(), messages::kNoRequestContext);
  // The calls are made directly rather than through Serve, because the point is a context that
  // carries no request.
  for (const NeedsSession& r : kNeedsSession) {
    auto got = r.call(none);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().message(), messages::kNoRequestContext) << r.name;
  }
}

TEST_F(SessionHelpersTest, ReadAccessTokenPrefersTheCookieAndKeepsThePresentedText) {
  // No session is started for this token. ReadAccessToken looks at the request and the token
  // alone, so it accepts it all the same; LiveCaller is what adds the session check.
  auto good = tokens::CreateAuthToken({jane_.Email, id_}, enums::TokenType::kAccessToken, kNow);
  ASSERT_TRUE(good);
  // The header holds text that cannot be verified, so success shows that the cookie was the one
  // read.
  http::Context both(Request(good->token, "Bearer not-a-token"), nullptr);
  auto caller = ReadAccessToken(both, kNow);
  ASSERT_TRUE(caller) << caller.error().message();
  EXPECT_EQ(caller->token, good->token);
  EXPECT_EQ(caller->claims.id, id_);

  // Expired by one second: refused unless expiry alone is accepted.
  http::Context late(WithBearer(good->token), nullptr);
  // The token ends at kNow + 3600, and 3601 - 3600 gives the one second in the message.
  EXPECT_EQ(ReadAccessToken(late, kNow + 3601).error().message(), "token is expired by 1s");
  EXPECT_TRUE(ReadAccessToken(late, kNow + 3601, ExpiredToken::kAccept));
}

TEST_F(SessionHelpersTest, SignInThatCannotSignStoresNothing) {
  // PS256 signs with an RSA key and the test's key is a shared secret, so signing fails. Both
  // tokens are made before anything is stored, which is the order this test holds in place.
  settings_.Set(constants::JWT_TYPE, "PS256");
  http::Context http(Request(), nullptr);
  auto signed_in = SignIn(http, jane_, std::string(messages::kLoggedIn), kNow);
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().message(), "key is of invalid type");
  // A sign-in leaves three traces: the refresh token, the listed session and the cookie. All of
  // them must be absent.
  EXPECT_EQ(session::GetToken(id_), "");
  EXPECT_EQ(session::ListSessions(id_, kNow)->size(), 0u);
  EXPECT_TRUE(http.response().headers.GetAll("Set-Cookie").empty());
}

}  // namespace
}  // namespace keyvane::resolvers
