

#include "base/log.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/handlers/oauth_callback.h"
#include "server/handlers/oauth_state.h"
#include "server/handlers/oauth_user_info.h"
#include "server/limits/limits.h"
#include "server/session/oauth_states.h"
#include <boost/json/object.hpp>
#include <string>
#include <vector>

namespace keyvane::handlers {

std::string WithMfaToken(std::string_view url, std::string_view token) {
  const std::size_t hash = url.find('#');
  const std::string_view base = url.substr(0, hash);
  std::string out(base);
  out += base.find('?') == std::string_view::npos ? "?" : "&";
  out += "mfa_required=true&mfa_token=";
  out += token;  // base64url: nothing to escape
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

http::Handler OAuthCallbackHandler() {
  return [](http::Context& c) {
    auto refuse = [&c](std::string_view error) { c.JSON(400, boost::json::object{{"error", error}}); };
    base::Log("url:", c.Path());
    const std::string provider(c.Param("oauth_provider"));
    const std::string state = c.Query("state");
    base::Log("session state", state);

    // Only the browser that started the sign-in holds the state's cookie; a
    // callback without it consumes nothing. Taking the entry removes it in
    // the same step, so of simultaneous callbacks with one state one goes on.
    // A state serves only the provider it was issued for: a code that another
    // provider's callback presents with it was not asked for by this sign-in
    // (a path naming no provider is refused as such further on).
    if (!StateMatchesCookie(state, c.GetCookie(kStateCookie))) return refuse(messages::kInvalidOAuthState);
    const std::string issued_for = session::TakeOAuthState(state, limits::ClientKeyOf(c));
    if (!IsStateEntry(issued_for)) return refuse(messages::kInvalidOAuthState);
    if (IsStateEntry(provider) && issued_for != provider) return refuse(messages::kInvalidOAuthState);

    const std::vector<std::string> parts = SplitOAuthState(state);
    std::string logged;
    for (const std::string& part : parts) logged += (logged.empty() ? "" : " ") + part;
    base::Log(logged);
    if (parts.size() != 2) return refuse(messages::kInvalidRedirectURL);

    const std::string code = c.Query("code");
    base::Result<std::string> imported = base::Fail(messages::kInvalidOAuthProvider);
    if (provider == "google") imported = processGoogleUserInfo(code, c);
    if (provider == "github") imported = processGithubUserInfo(code, c);
    if (!imported) {
      // A failure of the database is the server's, and says nothing more (it was logged where it happened).
      if (imported.error().IsInternal())
        return c.JSON(500, boost::json::object{{"error", messages::kInternalError}});
      return refuse(imported.error().message());
    }
    http::Cookie cleared;
    cleared.name = kStateCookie;
    cleared.path = kStateCookiePath;
    cleared.max_age = 0;
    cleared.http_only = true;
    cleared.secure = constants::IS_PROD;
    cleared.same_site = http::SameSite::kLax;
    c.SetCookie(cleared);
    // An account with a second factor is not signed in yet: the page it
    // returns to completes the sign-in with verifyMfa and this token.
    c.Redirect(307, imported->empty() ? parts[1] : WithMfaToken(parts[1], *imported));
  };
}

}  // namespace keyvane::handlers
