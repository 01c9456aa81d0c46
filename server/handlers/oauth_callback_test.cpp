/*
 * Checks how WithMfaToken picks "?" or "&" and where it puts the token relative to a fragment.
 */
#include "server/handlers/oauth_callback.h"

#include <gtest/gtest.h>

namespace keyvane::handlers {
namespace {

// The token joins the query of the page's address, before a fragment.
TEST(WithMfaTokenTest, JoinsTheQueryBeforeTheFragment) {
  // In the last case the only "?" stands after the "#", so it starts no query and the token is
  // joined with "?".
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://app.example.com/", "https://app.example.com/?mfa_required=true&mfa_token=T-1_"},
      {"https://app.example.com/after?tab=1",
       "https://app.example.com/after?tab=1&mfa_required=true&mfa_token=T-1_"},
      {"https://app.example.com/after?tab=1#top",
       "https://app.example.com/after?tab=1&mfa_required=true&mfa_token=T-1_#top"},
      {"https://app.example.com/#/route?x",
       "https://app.example.com/?mfa_required=true&mfa_token=T-1_#/route?x"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithMfaToken(c.url, "T-1_"), c.want) << c.url;
}

}  // namespace
}  // namespace keyvane::handlers
