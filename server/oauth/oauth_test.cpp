/*
 * Checks how the settings become OAuth client configurations. The fixture writes a full set of
 * settings into the globals before each test, and a test then blanks what it wants absent before
 * building. Two tests examine the value BuildProvider returns; the last goes through InitOAuth and
 * reads the shared OAuthProvider.
 */
#include "server/oauth/oauth.h"

#include <gtest/gtest.h>

#include "server/constants/constants.h"

namespace keyvane::oauth {
namespace {
namespace c = constants;

class OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c::GOOGLE_CLIENT_ID = "g-id";
    c::GOOGLE_CLIENT_SECRET = "g-secret";
    c::GITHUB_CLIENT_ID = "h-id";
    c::GITHUB_CLIENT_SECRET = "h-secret";
    c::SetKeyvaneURL("https://auth.example.com");
  }
  // The settings are globals that outlive the fixture, so they are emptied here or they would
  // reach the next test of the process.
  void TearDown() override {
    c::GOOGLE_CLIENT_ID = c::GOOGLE_CLIENT_SECRET = c::GITHUB_CLIENT_ID = c::GITHUB_CLIENT_SECRET = "";
    c::SetKeyvaneURL("");
  }
};

TEST_F(OAuthTest, BuildsBothConfigurations) {
  Provider p = BuildProvider();
  // Has to be an ASSERT: the lines below dereference the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(p.GoogleConfig);
  EXPECT_EQ(p.GoogleConfig->client_id, "g-id");
  EXPECT_EQ(p.GoogleConfig->client_secret, "g-secret");
  EXPECT_EQ(p.GoogleConfig->redirect_url, "https://auth.example.com/oauth_callback/google");
  EXPECT_EQ(p.GoogleConfig->auth_url, "https://accounts.google.com/o/oauth2/auth");
  EXPECT_EQ(p.GoogleConfig->token_url, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(p.GoogleConfig->auth_style, AuthStyle::kInParams);
  EXPECT_EQ(p.GoogleConfig->scopes,
            (std::vector<std::string>{"https://www.googleapis.com/auth/userinfo.email",
                                      "https://www.googleapis.com/auth/userinfo.profile"}));
  ASSERT_TRUE(p.GithubConfig);
  EXPECT_EQ(p.GithubConfig->client_id, "h-id");
  EXPECT_EQ(p.GithubConfig->redirect_url, "https://auth.example.com/oauth_callback/github");
  EXPECT_EQ(p.GithubConfig->auth_url, "https://github.com/login/oauth/authorize");
  EXPECT_EQ(p.GithubConfig->token_url, "https://github.com/login/oauth/access_token");
  EXPECT_EQ(p.GithubConfig->auth_style, AuthStyle::kAutoDetect);
  EXPECT_EQ(p.GithubConfig->scopes, std::vector<std::string>{"user:email"});
}

TEST_F(OAuthTest, AProviderNeedsBothIdAndSecret) {
  // Google lacks its secret and GitHub its id, so each half of the two-part condition is seen to
  // matter.
  c::GOOGLE_CLIENT_SECRET = "";
  c::GITHUB_CLIENT_ID = "";
  Provider p = BuildProvider();
  EXPECT_FALSE(p.GoogleConfig);
  EXPECT_FALSE(p.GithubConfig);
}

TEST_F(OAuthTest, RedirectsKeepTheAddressOfStartUp) {
  // The base is empty when InitOAuth runs, so the redirects are built as bare paths. They are
  // finished strings by then, and the later filling changes only the setting.
  c::SetKeyvaneURL("");
  InitOAuth();
  c::FillKeyvaneURLOnce("https://late.example.com");  // as the GraphQL endpoint does later
  ASSERT_TRUE(OAuthProvider.GoogleConfig && OAuthProvider.GithubConfig);
  EXPECT_EQ(OAuthProvider.GoogleConfig->redirect_url, "/oauth_callback/google");
  EXPECT_EQ(OAuthProvider.GithubConfig->redirect_url, "/oauth_callback/github");
}

}  // namespace
}  // namespace keyvane::oauth
