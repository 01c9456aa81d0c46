#include "server/handlers/verify_email.h"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "jwt/jwt.h"
#include "server/constants/constants.h"
#include "server/resolvers/email_verification.h"
#include "server/utils/urls.h"

namespace keyvane::handlers {
namespace {

// Whether `host` reads as a Host header value: a host with an optional port
// (RFC 3986 authority). IsValidRedirectURL takes a value it cannot read for
// "localhost", so without this test "evil.example/x" would pass wherever a
// localhost origin is allowed and become the target's host and path.
bool IsHostAndPort(std::string_view host) {
  auto authority = boost::urls::parse_authority(host);
  return authority && !authority->has_userinfo();  // userinfo has no place in a Host header
}

}  // namespace

http::Handler VerifyEmailHandler() {
  return [](http::Context& c) {
    base::Result<resolvers::EmailVerified> verified =
        resolvers::VerifyEmailToken(c, c.Query("token"), jwt::UnixNow());
    if (!verified) return c.JSON(400, boost::json::object{{"message", verified.error().message()}});
    c.Redirect(307, VerifiedRedirectTarget(verified->host));
  };
}

std::string VerifiedRedirectTarget(std::string_view token_host) {
  const std::string keyvane_url = constants::KeyvaneURL();
  std::string_view base = keyvane_url;
  std::string scheme = "https";
  if (std::size_t sep = base.find("://"); sep != std::string_view::npos) {
    scheme = base.substr(0, sep);
    base.remove_prefix(sep + 3);
  }
  std::string_view base_host = base.substr(0, base.find_first_of("/?#"));
  if (std::size_t at = base_host.rfind('@'); at != std::string_view::npos) base_host.remove_prefix(at + 1);

  std::string_view host =
      !token_host.empty() && IsHostAndPort(token_host) && utils::IsValidRedirectURL(token_host) ? token_host
                                                                                              : base_host;
  if (host.empty()) return "/";
  return scheme + "://" + std::string(host) + "/";
}

}  // namespace keyvane::handlers
