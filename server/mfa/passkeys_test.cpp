// The relying party a ceremony checks against, and the start-up check of its settings.
#include "server/mfa/passkeys.h"

#include <gtest/gtest.h>

#include "server/constants/constants.h"
#include "server/constants/scoped_settings.h"

namespace keyvane::mfa {
namespace {

// KEYVANE_URL gives the ID and the first origin; listed origins follow,
// written as browsers write them (no default port, lower case, no path).
TEST(PasskeyRelyingParty, FromKeyvaneUrlAndListedOrigins) {
  // The settings change step by step in this one scope, so each expectation below builds on the
  // values set before it.
  constants::ScopedSettings settings;
  settings.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "https://Auth.Example.com:443/base");
  // The list mixes a leading blank, a trailing slash and a port that must stay. Its third entry
  // equals KEYVANE_URL's origin, so four origins in come to three out, without a duplicate.
  settings.Set(constants::WEBAUTHN_ORIGINS,
               " https://app.example.com/, http://localhost:8080,https://auth.example.com");
  const auto rp = CurrentRelyingParty();
  ASSERT_TRUE(rp) << rp.error().message();
  EXPECT_EQ(rp->id, "auth.example.com");
  EXPECT_EQ(rp->origins, (std::vector<std::string>{"https://auth.example.com", "https://app.example.com",
                                                   "http://localhost:8080"}));
  // A set ID wins over KEYVANE_URL's host, here a domain above it.
  settings.Set(constants::WEBAUTHN_RP_ID, "example.com");
  EXPECT_EQ(CurrentRelyingParty()->id, "example.com");
  // With the URL gone as well as the ID, there is no host to fall back on, and the call has to
  // fail rather than give an empty ID.
  settings.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "");
  settings.Set(constants::WEBAUTHN_RP_ID, "");
  EXPECT_FALSE(CurrentRelyingParty());
}

// The near misses matter most: "ample.com" is a plain text ending of "auth.example.com" but does
// not start at a dot, so a mere suffix comparison would wrongly accept it.
TEST(PasskeySettings, StartUpCheck) {
  struct Case {
    std::string_view rp_id, origins;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"", "", ""},
      {"example.com", "https://app.example.com,https://a.b.example.com:8443", ""},
      {"auth.example.com", "", ""},
      {"", "https://app.example.com/login",
       "WEBAUTHN_ORIGINS: not an http or https origin: \"https://app.example.com/login\""},
      {"", "ftp://example.com", "WEBAUTHN_ORIGINS: not an http or https origin: \"ftp://example.com\""},
      {"", "app.example.com", "WEBAUTHN_ORIGINS: not an http or https origin: \"app.example.com\""},
      {"other.org", "",
       "WEBAUTHN_RP_ID \"other.org\" is neither the host of https://auth.example.com nor a domain above it"},
      {"ample.com", "",
       "WEBAUTHN_RP_ID \"ample.com\" is neither the host of https://auth.example.com nor a domain above it"},
      {"example.com", "https://example.org",
       "WEBAUTHN_RP_ID \"example.com\" is neither the host of https://example.org nor a domain above it"},
      {"Example.com", "", "WEBAUTHN_RP_ID is not a host name in lower case: \"Example.com\""},
      {"10.0.0.1", "", "WEBAUTHN_RP_ID is not a host name in lower case: \"10.0.0.1\""},
      {"https://example.com", "", "WEBAUTHN_RP_ID is not a host name in lower case: \"https://example.com\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rp_id) + " | " + std::string(c.origins));
    // Made inside the loop, so that a case does not build on the settings of the one before.
    constants::ScopedSettings settings;
    settings.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "https://auth.example.com");
    settings.Set(constants::WEBAUTHN_RP_ID, std::string(c.rp_id));
    settings.Set(constants::WEBAUTHN_ORIGINS, std::string(c.origins));
    const base::Status checked = CheckPasskeySettings();
    // The whole message is compared, so the texts in the table are part of what the check
    // promises.
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
  }
}

}  // namespace
}  // namespace keyvane::mfa
