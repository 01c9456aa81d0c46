#include "server/handlers/oauth_callback.h"

#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "base/log.h"
#include "server/handlers/oauth_state.h"
#include "server/handlers/oauth_user_info.h"
#include "server/session/session.h"

namespace keyvane::handlers {

http::Handler OAuthCallbackHandler() {
  return [](http::Context& c) {
    auto refuse = [&c](std::string_view error) { c.JSON(400, boost::json::object{{"error", error}}); };
    base::Log("url:", c.Path());
    const std::string provider(c.Param("oauth_provider"));
    const std::string state = c.Query("state");
    base::Log("session state", state);

    // The store also holds sessions under user ids: only a provider's name
    // marks a state, so a callback cannot consume someone's session.
    if (!IsStateEntry(session::GetToken(state))) return refuse("invalid oauth state");
    if (base::Status removed = session::DeleteToken(state); !removed) return refuse(removed.error().message());

    const std::vector<std::string> parts = SplitOAuthState(state);
    std::string logged;
    for (const std::string& part : parts) logged += (logged.empty() ? "" : " ") + part;
    base::Log(logged);
    if (parts.size() != 2) return refuse("invalid redirect url");

    const std::string code = c.Query("code");
    base::Status imported = base::Fail("invalid oauth provider");
    if (provider == "google") imported = processGoogleUserInfo(code, c);
    if (provider == "github") imported = processGithubUserInfo(code, c);
    if (!imported) return refuse(imported.error().message());
    c.Redirect(307, parts[1]);
  };
}

}  // namespace keyvane::handlers
