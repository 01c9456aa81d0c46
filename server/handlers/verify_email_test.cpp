// GET /verify_email against a real SQLite file and the in-memory session
// store: the answers, and where the browser is sent.
#include "server/handlers/verify_email.h"

#include <gtest/gtest.h>

#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/db/db.h"
#include "server/resolvers/resolver_test_support.h"
#include "server/session/session.h"
#include "server/tokens/auth_token.h"
#include "server/tokens/verification_token.h"

namespace keyvane::handlers {
namespace {

// Calls the handler directly on a request built by hand, so neither the routing nor the browser
// limit takes part in these tests.
class VerifyEmailHandlerTest : public resolvers::testing::ResolverTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, so the two values below hold even where it sets the same
    // settings.
    ResolverTest::SetUp();
    settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "http://localhost:8080");
    // "*" names no host, so a redirect falls back to KEYVANE_URL unless a test sets a list of its
    // own.
    settings_.Set(constants::ALLOWED_ORIGINS, std::vector<std::string>{"*"});
  }

  // The body of a refusal with `message`.
  static std::string Answer(std::string_view message) {
    // The message goes in unescaped, so it must hold no quote or backslash. Bodies are compared as
    // text, which also pins the spacing of the JSON.
    return R"({"message":")" + std::string(message) + R"("})";
  }

  // Stores a pending request for `email` made through `host`; gives its token.
  static std::string Pending(const std::string& email, std::string_view host = "localhost:8080",
                             std::string_view identifier = "basic_auth_signup") {
    // The host becomes part of the token, and the redirect target is later looked up by it.
    auto token = tokens::CreateVerificationToken(email, identifier, host);
    // EXPECT rather than ASSERT, whose bare return does not compile in a function that returns a
    // string.
    EXPECT_TRUE(token);
    db::VerificationRequest request;
    request.Email = email;
    request.Token = *token;
    request.Identifier = identifier;
    // Half an hour ahead, so that the request cannot run out while a test is working.
    request.ExpiresAt = jwt::UnixNow() + 1800;
    EXPECT_TRUE(db::Mgr->AddVerification(request));
    return *token;
  }

  // The handler's answer to GET /verify_email with `query`.
  static http::Response Get(std::string query) {
    http::Request request;
    request.method = "GET";
    request.path = request.raw_path = "/verify_email";
    // Must come before the move below, which leaves `query` unspecified. An empty query gives the
    // plain path without a '?'.
    request.target = "/verify_email" + (query.empty() ? "" : "?" + query);
    request.raw_query = std::move(query);
    request.headers.Add("Host", "localhost:8080");
    http::Context c(std::move(request), nullptr);
    VerifyEmailHandler()(c);
    return c.response();
  }
};

TEST_F(VerifyEmailHandlerTest, AValidLinkVerifiesSignsInAndRedirects) {
  const db::User jane = SeedUser("jane@example.com", "pw", "basic_auth", 0);
  // The identifier is not the default one: a request made for a password reset has to pass through
  // the same link handler.
  const std::string token = Pending("jane@example.com", "localhost:8080", "forgot_password");
  // The handler reads the clock itself, so the exact time is unknown here. This reading and a
  // second one after the request bracket the stored value.
  const std::int64_t before = jwt::UnixNow();

  http::Response r = Get("token=" + token);
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers.Get("Location"), "http://localhost:8080/");
  EXPECT_EQ(r.body, "");

  auto stored = db::Mgr->GetUserByEmail("jane@example.com");
  // ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(stored);
  EXPECT_GE(stored->EmailVerifiedAt, before);
  EXPECT_LE(stored->EmailVerifiedAt, jwt::UnixNow());
  EXPECT_FALSE(db::Mgr->GetVerificationByEmail("jane@example.com")) << "a reset request is consumed too";

  const std::string id = std::to_string(jane.ID);
  // The session entry is found under the user's ID as text and holds the refresh token; the cookie
  // checked below carries the access token.
  auto refresh = tokens::VerifyAuthToken(session::GetToken(id));
  ASSERT_TRUE(refresh.ok());
  EXPECT_EQ(refresh.claims.token_type, "refresh_token");
  const std::vector<std::string_view> cookies = r.headers.GetAll("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string_view cookie = cookies[0];
  ASSERT_TRUE(cookie.starts_with("keyvane=")) << cookie;
  // 8 is the length of "keyvane=", and the value ends at the first ';'. In "keyvane=abc; Path=/"
  // the ';' is at 11, so three characters are taken. Without a ';' the count is huge and substr
  // stops at the end of the text.
  const std::string access(cookie.substr(8, cookie.find(';') - 8));
  auto claims = tokens::VerifyAuthToken(access);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims.claims.token_type, "access_token");
  EXPECT_EQ(claims.claims.id, id);

  // The same token again: its signature is as good as before, but the first use removed the stored
  // request, so it now counts as unknown.
  http::Response again = Get("token=" + token);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, Answer(messages::kInvalidToken));
}

TEST_F(VerifyEmailHandlerTest, RefusalsAnswer400AndChangeNothing) {
  SeedUser("jane@example.com", "pw", "basic_auth", 0);
  // No case sends this token unchanged; one sends it with an "x" appended, which matches no stored
  // request.
  const std::string live = Pending("jane@example.com");
  const std::string orphan = Pending("gone@example.com");  // nobody has this address any more
  struct Case {
    const char* name;
    std::string query;
    std::string body;
  } cases[] = {
      {"no token", "", Answer(messages::kInvalidToken)},
      {"empty token", "token=", Answer(messages::kInvalidToken)},
      {"unknown token", "token=" + live + "x", Answer(messages::kInvalidToken)},
      {"no user for the address", "token=" + orphan, Answer(messages::kRecordNotFound)},
  };
  // Nothing is seeded again between the cases, so the checks after the loop cover all of them
  // together.
  for (const Case& c : cases) {
    http::Response r = Get(c.query);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_TRUE(r.headers.GetAll("Set-Cookie").empty()) << c.name;
    EXPECT_TRUE(r.headers.Get("Content-Type").starts_with("application/json")) << c.name;
  }
  EXPECT_EQ(db::Mgr->GetUserByEmail("jane@example.com")->EmailVerifiedAt, 0);
  EXPECT_TRUE(db::Mgr->GetVerificationByEmail("jane@example.com"));
  // The orphan's token is a stored one, so its refusal comes later than the others, at the user
  // lookup. The request has to survive that too.
  EXPECT_TRUE(db::Mgr->GetVerificationByEmail("gone@example.com"));
  // The size counts the entries of all users, so a session opened under a wrong ID would show as
  // well.
  EXPECT_EQ(session::SessionStoreObj.in_memory_store->Size(), 0u);
}

TEST_F(VerifyEmailHandlerTest, TheRedirectGoesToACheckedHost) {
  struct Case {
    std::vector<std::string> allowed_origins;
    const char* keyvane_url;
    const char* token_host;
    const char* target;
  } cases[] = {
      {{"*"}, "http://localhost:8080", "localhost:8080", "http://localhost:8080/"},
      // "*" lists no host: the server's own.
      {{"*"}, "https://auth.example.com", "app.example.com:3000", "https://auth.example.com/"},
      // The listed entry's port and scheme, never the request's port.
      {{"https://app.example.com"},
       "https://auth.example.com/base/",
       "app.example.com:6666",
       "https://app.example.com/"},
      {{"app.example.com:8443"},
       "http://auth.example.com",
       "app.example.com",
       "http://app.example.com:8443/"},
      // A host that ALLOWED_ORIGINS does not name falls back to the server's own.
      {{"https://app.example.com"},
       "https://auth.example.com/base/",
       "evil.test",
       "https://auth.example.com/"},
      {{"https://app.example.com"},
       "https://auth.example.com",
       "www.app.example.com",
       "https://auth.example.com/"},
      {{"https://app.example.com"},
       "http://user@auth.example.com:9000/x?y",
       "evil.test",
       "http://auth.example.com:9000/"},
      {{"https://app.example.com"}, "https://auth.example.com", "", "https://auth.example.com/"},
      {{"https://app.example.com"}, "auth.example.com", "evil.test", "https://auth.example.com/"},
      {{"https://app.example.com"}, "", "evil.test", "/"},
      // A value that is no host must not pass where a localhost origin is allowed.
      {{"http://localhost:3000"}, "https://auth.example.com", "evil.test/x", "https://auth.example.com/"},
      {{"http://localhost:3000"}, "https://auth.example.com", "evil.test:1/x", "https://auth.example.com/"},
      {{"http://localhost:3000"}, "https://auth.example.com", "localhost:3000", "http://localhost:3000/"},
      // Nor with every origin allowed.
      {{"*"}, "https://auth.example.com", "evil.test/x", "https://auth.example.com/"},
      {{"*"}, "https://auth.example.com", "app.example.com@evil.test", "https://auth.example.com/"},
  };
  for (const Case& c : cases) {
    // Both settings are written in every round, so no row depends on the one before it.
    settings_.Set(constants::ALLOWED_ORIGINS, c.allowed_origins);
    settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, c.keyvane_url);
    // The rows have no names, so a failure prints the URL and the host to tell which one it was.
    EXPECT_EQ(VerifiedRedirectTarget(c.token_host), c.target) << c.keyvane_url << " " << c.token_host;
  }
}

}  // namespace
}  // namespace keyvane::handlers
