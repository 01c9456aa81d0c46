/*
 * Turns the OAuth settings into client configurations for Google and GitHub. BuildProvider reads
 * the settings afresh at each call and copies them into its result, and InitOAuth replaces the
 * shared OAuthProvider with such a result, so a setting changed later takes effect there only if
 * InitOAuth runs again.
 */
#include "server/oauth/oauth.h"

#include "server/constants/constants.h"

namespace keyvane::oauth {

Provider BuildProvider() {
  namespace c = constants;
  Provider provider;
  // Read once, so both redirect addresses start from the same base even if the setting changes
  // during the call.
  const std::string keyvane_url = c::KeyvaneURL();
  if (!c::GOOGLE_CLIENT_ID.empty() && !c::GOOGLE_CLIENT_SECRET.empty()) {
    provider.GoogleConfig = Config{
        .client_id = c::GOOGLE_CLIENT_ID,
        .client_secret = c::GOOGLE_CLIENT_SECRET,
        .redirect_url = keyvane_url + "/oauth_callback/google",
        .auth_url = c::GOOGLE_AUTH_URL,
        .token_url = c::GOOGLE_TOKEN_URL,
        .auth_style = AuthStyle::kInParams,
        .scopes = {kGoogleEmailScope, kGoogleProfileScope},
    };
  }
  if (!c::GITHUB_CLIENT_ID.empty() && !c::GITHUB_CLIENT_SECRET.empty()) {
    provider.GithubConfig = Config{
        .client_id = c::GITHUB_CLIENT_ID,
        .client_secret = c::GITHUB_CLIENT_SECRET,
        .redirect_url = keyvane_url + "/oauth_callback/github",
        .auth_url = c::GITHUB_AUTH_URL,
        .token_url = c::GITHUB_TOKEN_URL,
        .auth_style = AuthStyle::kAutoDetect,
        .scopes = {kGithubEmailScope},
    };
  }
  return provider;
}

void InitOAuth() { OAuthProvider = BuildProvider(); }

}  // namespace keyvane::oauth
