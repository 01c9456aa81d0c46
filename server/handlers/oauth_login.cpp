#include "server/handlers/oauth_login.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "oauth2/oauth2.h"
#include "server/handlers/oauth_state.h"
#include "server/handlers/oauth_user_info.h"
#include "server/oauth/oauth.h"
#include "server/session/session.h"
#include "server/utils/urls.h"

namespace keyvane::handlers {
namespace {

// A URL never holds control characters (RFC 3986); in a Location header CR
// and LF would let the address add header fields of its own.
bool HoldsControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

http::Handler OAuthLoginHandler() {
  return [](http::Context& c) {
    const std::string redirect_url = c.Query("redirectURL");
    if (redirect_url.empty() || HoldsControlCharacter(redirect_url) || !utils::IsValidRedirectURL(redirect_url)) {
      c.JSON(400, boost::json::object{{"error", "invalid redirect url"}});
      return;
    }
    base::Result<std::string> state = NewOAuthState(redirect_url);
    if (!state) {
      c.JSON(400, boost::json::object{{"error", state.error().message()}});
      return;
    }

    const std::string provider(c.Param("oauth_provider"));
    const std::optional<oauth::Config>* config = nullptr;
    if (provider == "google") config = &oauth::OAuthProvider.GoogleConfig;
    if (provider == "github") config = &oauth::OAuthProvider.GithubConfig;
    if (config == nullptr) {
      c.JSON(422, boost::json::object{{"message", "Invalid oauth provider"}});
      return;
    }
    if (!*config) {
      c.JSON(400, boost::json::object{{"error", kProviderNotConfigured}});
      return;
    }
    if (base::Status stored = session::SetToken(*state, provider); !stored) {
      c.JSON(400, boost::json::object{{"error", stored.error().message()}});
      return;
    }
    c.Redirect(307, oauth2::AuthCodeURL(ClientConfig(**config), *state));
  };
}

}  // namespace keyvane::handlers
