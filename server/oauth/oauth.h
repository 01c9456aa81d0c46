// The OAuth 2.0 client configurations of the two sign-in providers, built once
// at start-up by InitOAuth and only read afterwards (safe to read from any
// thread then).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace keyvane::oauth {

// How the client authenticates at the token endpoint (RFC 6749 section 2.3.1).
enum class AuthStyle {
  kAutoDetect,  // try HTTP basic authentication, then the request body, and keep what works
  kInParams,    // client_id and client_secret in the body of the token request
  kInHeader,    // HTTP basic authentication
};

// One OAuth 2.0 client configuration (authorization-code flow).
struct Config {
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;  // where the provider sends the browser back
  std::string auth_url;      // the provider's authorization endpoint
  std::string token_url;     // the provider's token endpoint
  AuthStyle auth_style = AuthStyle::kAutoDetect;
  std::vector<std::string> scopes;
};

// The configurations in force; a member is absent when its provider is not configured.
struct Provider {
  std::optional<Config> GoogleConfig;
  std::optional<Config> GithubConfig;
};

inline Provider OAuthProvider;

// Google's scopes for the address and the profile of the user.
// GitHub shows a user's addresses, with whether each is verified, only under this scope.
inline constexpr const char* kGithubEmailScope = "user:email";
inline constexpr const char* kGoogleEmailScope = "https://www.googleapis.com/auth/userinfo.email";
inline constexpr const char* kGoogleProfileScope = "https://www.googleapis.com/auth/userinfo.profile";

// Builds the configurations from the settings: Google's when GOOGLE_CLIENT_ID
// and GOOGLE_CLIENT_SECRET are both non-empty, GitHub's likewise. The redirect
// addresses are KEYVANE_URL as it is now followed by "/oauth_callback/google"
// or "/oauth_callback/github" (bare paths while it is empty); they do not
// follow a later filling of KEYVANE_URL. Start-up only, before other threads.
void InitOAuth();

// InitOAuth's result for the given settings, without touching OAuthProvider.
Provider BuildProvider();

}  // namespace keyvane::oauth
