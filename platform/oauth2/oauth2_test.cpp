#include "oauth2/oauth2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "oauth2/testing/fake_server.h"

namespace oauth2 {
namespace {

using testing::FakeServer;
using testing::ReceivedRequest;
using testing::Reply;

constexpr const char* kTokenJSON =
    R"({"access_token":"at-1","token_type":"Bearer","refresh_token":"rt-1","expires_in":3599,"scope":"email"})";

// A configuration whose client id is unique per call, so that the remembered
// authentication styles of one test never reach another.
Config ConfigFor(const FakeServer& server, AuthStyle style) {
  static std::atomic<int> n{0};
  return Config{.client_id = "client+" + std::to_string(++n),
                .client_secret = "s&cret",
                .redirect_url = "https://auth.example.com/oauth_callback/google",
                .auth_url = server.url() + "/authorize",
                .token_url = server.url() + "/token",
                .auth_style = style,
                .scopes = {}};
}

TEST(AuthCodeURLTest, SortsAndEncodesTheParameters) {
  Config google{.client_id = "id 1",
                .client_secret = "secret",
                .redirect_url = "https://auth.example.com/oauth_callback/google",
                .auth_url = "https://accounts.google.com/o/oauth2/auth",
                .token_url = "https://oauth2.googleapis.com/token",
                .auth_style = AuthStyle::kInParams,
                .scopes = {"https://www.googleapis.com/auth/userinfo.email",
                           "https://www.googleapis.com/auth/userinfo.profile"}};
  EXPECT_EQ(AuthCodeURL(google, "0b1c___https://app.example.com/a?b=1&c=d e"),
            "https://accounts.google.com/o/oauth2/auth?client_id=id+1"
            "&redirect_uri=https%3A%2F%2Fauth.example.com%2Foauth_callback%2Fgoogle&response_type=code"
            "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email+"
            "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile"
            "&state=0b1c___https%3A%2F%2Fapp.example.com%2Fa%3Fb%3D1%26c%3Dd+e");
}

TEST(AuthCodeURLTest, LeavesOutAnEmptyScopeAndRedirect) {
  Config github;
  github.client_id = "gh";
  github.auth_url = "https://github.example.com/login/oauth/authorize?allow_signup=false";
  EXPECT_EQ(
      AuthCodeURL(github, "s"),
      "https://github.example.com/login/oauth/authorize?allow_signup=false&client_id=gh&response_type=code"
      "&state=s");
}

TEST(EncodeFormTest, EscapesEveryReservedByte) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("a b+c/d?e=f&g%h"), "a+b%2Bc%2Fd%3Fe%3Df%26g%25h");
  EXPECT_EQ(QueryEscape("\xc3\xa9\n"), "%C3%A9%0A");
  EXPECT_EQ(EncodeForm({{"b", "2"}, {"a", "1"}, {"b", "1"}}), "a=1&b=2&b=1");
}

TEST(ExchangeTest, CredentialsInTheBody) {
  FakeServer server(
      [](const ReceivedRequest&) { return Reply(200, "application/json; charset=utf-8", kTokenJSON); });
  Config config = ConfigFor(server, AuthStyle::kInParams);
  auto token = Exchange(config, "code/1");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->access_token, "at-1");
  EXPECT_EQ(token->token_type, "Bearer");
  EXPECT_EQ(token->refresh_token, "rt-1");
  EXPECT_EQ(token->expires_in, 3599);

  ASSERT_EQ(server.requests().size(), 1u);
  ReceivedRequest got = server.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/token");
  EXPECT_EQ(got.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(got.HasHeader("Authorization"));
  EXPECT_EQ(got.body, "client_id=" + QueryEscape(config.client_id) +
                          "&client_secret=s%26cret&code=code%2F1&grant_type=authorization_code"
                          "&redirect_uri=https%3A%2F%2Fauth.example.com%2Foauth_callback%2Fgoogle");
}

TEST(ExchangeTest, CredentialsInBasicAuthentication) {
  FakeServer server([](const ReceivedRequest&) { return Reply(200, "application/json", kTokenJSON); });
  Config config = ConfigFor(server, AuthStyle::kInHeader);
  config.client_id = "id+1";
  ASSERT_TRUE(Exchange(config, "c"));
  ASSERT_EQ(server.requests().size(), 1u);
  // base64("id%2B1:s%26cret"): both parts form-encoded first (RFC 6749 section 2.3.1).
  EXPECT_EQ(server.requests()[0].Header("Authorization"), "Basic aWQlMkIxOnMlMjZjcmV0");
  EXPECT_EQ(server.requests()[0].body,
            "code=c&grant_type=authorization_code"
            "&redirect_uri=https%3A%2F%2Fauth.example.com%2Foauth_callback%2Fgoogle");
}

TEST(ExchangeTest, ReadsFormEncodedAnswers) {
  for (const char* type : {"application/x-www-form-urlencoded; charset=utf-8", "text/plain"}) {
    FakeServer server([type](const ReceivedRequest&) {
      return Reply(200, type, "access_token=gho_a%2Bb&scope=&token_type=bearer&expires_in=28800");
    });
    auto token = Exchange(ConfigFor(server, AuthStyle::kInParams), "c");
    ASSERT_TRUE(token) << type << ": " << token.error().message();
    EXPECT_EQ(token->access_token, "gho_a+b") << type;
    EXPECT_EQ(token->token_type, "bearer") << type;
    EXPECT_EQ(token->expires_in, 28800) << type;
  }
}

TEST(ExchangeTest, CarriesTheServersErrorThrough) {
  struct Case {
    int status;
    const char* type;
    std::string body;
    std::string error;
  } cases[] = {
      {400, "application/json", R"({"error":"invalid_grant","error_description":"Malformed auth code."})",
       R"(oauth2: "invalid_grant" "Malformed auth code.")"},
      {200, "application/x-www-form-urlencoded",
       "error=bad_verification_code&error_description=The+code+passed+is+incorrect+or+expired."
       "&error_uri=https%3A%2F%2Fdocs.example.com%2Ferr",
       R"(oauth2: "bad_verification_code" "The code passed is incorrect or expired." "https://docs.example.com/err")"},
      {200, "application/json", R"({"error":"invalid_request"})", R"(oauth2: "invalid_request")"},
      {500, "text/html", "<html>oops</html>", "oauth2: cannot fetch token: 500: <html>oops</html>"},
      {503, "", "", "oauth2: cannot fetch token: 503"},
      {200, "application/json", "{}", "oauth2: server response missing access_token"},
      {200, "application/json", R"({"access_token":7})", "oauth2: server response missing access_token"},
      {200, "application/json", "[]", "oauth2: cannot parse token response: not a JSON object"},
      {200, "text/plain", "access_token=%zz", "oauth2: cannot parse token response: invalid URL escape"},
  };
  for (const Case& c : cases) {
    FakeServer server([&c](const ReceivedRequest&) { return Reply(c.status, c.type, c.body); });
    auto token = Exchange(ConfigFor(server, AuthStyle::kInParams), "c");
    ASSERT_FALSE(token) << c.body;
    EXPECT_EQ(token.error().message(), c.error) << c.body;
  }
  FakeServer html([](const ReceivedRequest&) { return Reply(200, "application/json", "<html>"); });
  auto token = Exchange(ConfigFor(html, AuthStyle::kInParams), "c");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().starts_with("oauth2: cannot parse token response: "))
      << token.error().message();
}

TEST(ExchangeTest, AutoDetectFallsBackToTheBodyAndRemembersIt) {
  // A server that takes the credentials only from the body.
  FakeServer server([](const ReceivedRequest& r) {
    if (r.HasHeader("Authorization")) return Reply(401, "application/json", R"({"error":"invalid_client"})");
    return Reply(200, "application/json", kTokenJSON);
  });
  Config config = ConfigFor(server, AuthStyle::kAutoDetect);
  ASSERT_TRUE(Exchange(config, "c1"));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(server.requests()[0].HasHeader("Authorization"));
  EXPECT_FALSE(server.requests()[1].HasHeader("Authorization"));
  EXPECT_NE(server.requests()[1].body.find("client_secret=s%26cret"), std::string::npos);

  ASSERT_TRUE(Exchange(config, "c2"));
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_FALSE(server.requests()[2].HasHeader("Authorization"));
}

TEST(ExchangeTest, AutoDetectKeepsBasicWhenItWorks) {
  FakeServer server([](const ReceivedRequest&) { return Reply(200, "application/json", kTokenJSON); });
  Config config = ConfigFor(server, AuthStyle::kAutoDetect);
  ASSERT_TRUE(Exchange(config, "c1"));
  ASSERT_TRUE(Exchange(config, "c2"));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(server.requests()[1].HasHeader("Authorization"));
}

TEST(ExchangeTest, AutoDetectRemembersNothingWhenBothWaysAreRefused) {
  FakeServer server([](const ReceivedRequest&) {
    return Reply(200, "application/x-www-form-urlencoded", "error=bad_verification_code");
  });
  Config config = ConfigFor(server, AuthStyle::kAutoDetect);
  auto token = Exchange(config, "made-up");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), R"(oauth2: "bad_verification_code")");
  EXPECT_FALSE(Exchange(config, "made-up"));
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(ExchangeTest, NoAnswerIsNotRetried) {
  FakeServer silent([](const ReceivedRequest&) { return std::string(); });
  auto token = Exchange(ConfigFor(silent, AuthStyle::kAutoDetect), "c");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().starts_with("POST \"" + silent.url() + "/token\": "))
      << token.error().message();
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST(ExchangeTest, ATokenURLThatDoesNotParseFails) {
  Config config;
  config.token_url = "not a url";
  auto token = Exchange(config, "c");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().starts_with("invalid URL \"not a url\": ")) << token.error().message();
}

TEST(ClientTest, SendsTheAccessTokenAsBearer) {
  FakeServer server([](const ReceivedRequest&) { return Reply(200, "application/json", "{}"); });
  Token token;
  token.access_token = "at-9";
  auto response = Client(token).Get(server.url() + "/userinfo");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(server.requests()[0].Header("Authorization"), "Bearer at-9");
}

}  // namespace
}  // namespace oauth2
