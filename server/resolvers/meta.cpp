/*
 * Builds the public answer that tells a client which sign-in methods this server offers, read from
 * the configuration constants at each call; it asks for no session.
 */
#include "server/constants/constants.h"
#include "server/resolvers/resolvers.h"

namespace keyvane::resolvers {

model::Meta Meta(const RequestContext&) {
  namespace c = keyvane::constants;
  // A provider counts as enabled with both halves of its credentials: an id without a secret gives
  // false.
  auto both = [](const std::string& id, const std::string& secret) { return !id.empty() && !secret.empty(); };
  model::Meta meta;
  meta.version = c::VERSION;
  meta.is_google_login_enabled = both(c::GOOGLE_CLIENT_ID, c::GOOGLE_CLIENT_SECRET);
  meta.is_facebook_login_enabled = both(c::FACEBOOK_CLIENT_ID, c::FACEBOOK_CLIENT_SECRET);
  meta.is_twitter_login_enabled = both(c::TWITTER_CLIENT_ID, c::TWITTER_CLIENT_SECRET);
  meta.is_github_login_enabled = both(c::GITHUB_CLIENT_ID, c::GITHUB_CLIENT_SECRET);
  meta.is_email_verification_enabled = !c::IsOn(c::DISABLE_EMAIL_VERICATION);
  meta.is_basic_authentication_enabled = !c::IsOn(c::DISABLE_BASIC_AUTHENTICATION);
  return meta;
}

}  // namespace keyvane::resolvers
