

/*
 * Starts a sign-in: it checks the redirect address, builds a state around it, picks the provider's
 * configuration and stores the state, and only then sets the cookie and redirects. Each refusal
 * returns before the cookie is set. The state must be in the store before the browser leaves,
 * because the callback takes it from there.
 */
#include "oauth2/oauth2.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/handlers/oauth_login.h"
#include "server/handlers/oauth_state.h"
#include "server/handlers/oauth_user_info.h"
#include "server/limits/limits.h"
#include "server/oauth/oauth.h"
#include "server/session/oauth_states.h"
#include "server/links/urls.h"
#include <algorithm>
#include <boost/json/object.hpp>
#include <optional>
#include <string>

namespace keyvane::handlers {
namespace {

// A URL never holds control characters (RFC 3986); in a Location header CR
// and LF would let the address add header fields of its own.
bool HoldsControlCharacter(std::string_view s) {
  // The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative
  // and pass for values below 0x20.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

http::Handler OAuthLoginHandler() {
  return [](http::Context& c) {
    const std::string redirect_url = c.Query("redirectURL");
    if (redirect_url.empty() || redirect_url.size() > kMaxRedirectURLBytes ||
        HoldsControlCharacter(redirect_url) ||
        (!links::IsOwnAuthorizeURL(redirect_url) && !links::IsValidRedirectURL(redirect_url))) {
      c.JSON(400, boost::json::object{{"error", messages::kInvalidRedirectURL}});
      return;
    }
    base::Result<std::string> state = NewOAuthState(redirect_url);
    if (!state) {
      c.JSON(400, boost::json::object{{"error", state.error().message()}});
      return;
    }

    const std::string provider(c.Param("oauth_provider"));
    // Two levels keep two refusals apart: a null pointer means an unknown provider (422), an empty
    // optional a known one without configuration (400).
    const std::optional<oauth::Config>* config = nullptr;
    if (provider == "google") config = &oauth::OAuthProvider.GoogleConfig;
    if (provider == "github") config = &oauth::OAuthProvider.GithubConfig;
    if (config == nullptr) {
      c.JSON(422, boost::json::object{{"message", messages::kUnknownOAuthProvider}});
      return;
    }
    if (!*config) {
      c.JSON(400, boost::json::object{{"error", messages::kProviderNotConfigured}});
      return;
    }
    if (base::Status stored = session::SetOAuthState(*state, provider, limits::ClientKeyOf(c)); !stored) {
      // Too many sign-ins in flight (this client's, or everyone's): refused in the limits' form.
      if (stored.error().IsRateLimited()) {
        c.SetHeader("Retry-After", std::to_string(stored.error().retry_after_seconds()));
        c.JSON(429, boost::json::object{{"error", messages::kTooManyRequests}});
        return;
      }
      c.JSON(400, boost::json::object{{"error", stored.error().message()}});
      return;
    }
    http::Cookie cookie;
    cookie.name = kStateCookie;
    // Only the UUID goes into the cookie, the same part that StateMatchesCookie later cuts out of
    // the returned state.
    cookie.value = StateRandomPart(*state);
    cookie.path = kStateCookiePath;
    cookie.max_age = session::kOAuthStateLifetime.count();
    cookie.http_only = true;
    cookie.secure = constants::IS_PROD;
    // The provider sends the browser back by a cross-site top-level navigation; Lax lets the
    // cookie travel with it, Strict would hold it back.
    cookie.same_site = http::SameSite::kLax;
    c.SetCookie(cookie);
    c.Redirect(307, oauth2::AuthCodeURL(ClientConfig(**config), *state));
  };
}

}  // namespace keyvane::handlers
