/*
 * Answers the link in a verification mail: the resolver checks the token, its error becomes a JSON
 * answer and its success a redirect. The redirect's host comes from the listed origins or from the
 * server's own URL, with the token's host used only to look up a listed entry.
 */
#include "server/handlers/verify_email.h"

#include <boost/json/object.hpp>

#include "jwt/jwt.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/handlers/oauth_callback.h"
#include "server/resolvers/email_verification.h"
#include "server/links/urls.h"

namespace keyvane::handlers {

http::Handler VerifyEmailHandler() {
  return [](http::Context& c) {
    base::Result<resolvers::EmailVerified> verified =
        resolvers::VerifyEmailToken(c, c.Query("token"), jwt::UnixNow());
    if (!verified) {
      // A failure of the database is the server's, and says nothing more (it was logged where it happened).
      if (verified.error().IsInternal())
        return c.JSON(500, boost::json::object{{"message", messages::kInternalError}});
      return c.JSON(400, boost::json::object{{"message", verified.error().message()}});
    }
    // An account with a second factor is verified but not signed in yet.
    const std::string target = VerifiedRedirectTarget(verified->host);
    const std::optional<std::string>& mfa_token = verified->response.mfa_token;
    c.Redirect(307, mfa_token ? WithMfaToken(target, *mfa_token) : target);
  };
}

std::string VerifiedRedirectTarget(std::string_view token_host) {
  // This copy must outlive `base` and `base_host`, which are views into it.
  const std::string keyvane_url = constants::KeyvaneURL();
  std::string_view base = keyvane_url;
  std::string scheme = "https";
  if (std::size_t sep = base.find("://"); sep != std::string_view::npos) {
    scheme = base.substr(0, sep);
    base.remove_prefix(sep + 3);
  }
  std::string_view base_host = base.substr(0, base.find_first_of("/?#"));
  if (std::size_t at = base_host.rfind('@'); at != std::string_view::npos) base_host.remove_prefix(at + 1);

  if (std::optional<std::string> listed = links::ListedBaseFor(token_host, scheme)) return *listed + "/";
  if (base_host.empty()) return "/";
  return scheme + "://" + std::string(base_host) + "/";
}

}  // namespace keyvane::handlers
