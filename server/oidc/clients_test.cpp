/*
 * Checks the reading of the clients file and the rules a client has to meet, by feeding small JSON
 * texts to ParseClientsFile and single records to CheckClient. Refusals are matched by a fragment
 * of the error text, so the wording around the fragment may change without breaking a test.
 */
#include "server/oidc/clients.h"

#include <gtest/gtest.h>

namespace keyvane::oidc {
namespace {

TEST(ClientsFile, ReadsTheRegistrationNames) {
  // The first client sets nearly all members, with two blanks in its scope to show that empty
  // words are dropped. The second leaves out what it can, to show the defaults.
  auto clients = ParseClientsFile(R"([
    {"client_id": "grafana", "client_secret": "0123456789abcdef-secret", "client_name": "Grafana",
     "redirect_uris": ["https://grafana.example/login/generic_oauth"],
     "post_logout_redirect_uris": ["https://grafana.example/"], "scope": "openid  email",
     "grant_types": ["authorization_code"], "require_consent": true},
    {"client_id": "spa", "token_endpoint_auth_method": "none", "redirect_uris": ["http://localhost:3000/cb"]}
  ])");
  ASSERT_TRUE(clients) << clients.error().message();
  ASSERT_EQ(clients->size(), 2u);
  const db::OAuthClient& grafana = (*clients)[0];
  EXPECT_EQ(grafana.name, "Grafana");
  EXPECT_EQ(grafana.secret_hash, HashSecret("0123456789abcdef-secret"));
  EXPECT_EQ(grafana.scopes, (std::vector<std::string>{"openid", "email"}));
  EXPECT_EQ(grafana.grant_types, (std::vector<std::string>{"authorization_code"}));
  EXPECT_TRUE(grafana.require_consent && grafana.from_file && !grafana.is_public);
  const db::OAuthClient& spa = (*clients)[1];
  EXPECT_TRUE(spa.is_public && spa.secret_hash.empty());
  // No client_name was given, so the client_id stands in for it.
  EXPECT_EQ(spa.name, "spa");
  // An omitted scope means all supported scopes, not none.
  EXPECT_EQ(spa.scopes, kSupportedScopes);
}

TEST(ClientsFile, RefusesWhatCannotBeAClient) {
  // Pairs of a text and a fragment of its expected error. The fragment tells that the intended
  // rule refused the entry and not some other one.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"client_id": "a"})", "not a JSON array"},
      {R"([{"client_id": "a", "client_secret": "short", "redirect_uris": ["https://a/cb"]}])", "at least 16"},
      {R"([{"client_id": "a", "token_endpoint_auth_method": "none", "client_secret": "0123456789abcdef",
            "redirect_uris": ["https://a/cb"]}])",
       "has no secret"},
      {R"([{"client_id": "a", "token_endpoint_auth_method": "private_key_jwt", "redirect_uris": ["https://a/cb"]}])",
       "unsupported token_endpoint_auth_method"},
      {R"([{"client_id": "a", "token_endpoint_auth_method": "none", "redirect_uris": "https://a/cb"}])",
       "wrong JSON type"},
      {R"([{"client_id": "a", "token_endpoint_auth_method": "none", "redirect_uris": ["https://a/cb#x"]}])",
       "absolute URI"},
      {R"([{"client_id": "a b", "token_endpoint_auth_method": "none", "redirect_uris": ["https://a/cb"]}])",
       "blanks"},
      {R"([{"client_id": "a", "token_endpoint_auth_method": "none", "redirect_uris": ["https://a/cb"],
            "scope": "openid phone"}])",
       "unsupported scope: phone"},
      {R"([{"client_id": "a", "token_endpoint_auth_method": "none", "grant_types": ["client_credentials"]}])",
       "public client"},
      {R"([{"client_id": "a", "token_endpoint_auth_method": "none"}])", "redirect URI"},
  };
  for (const auto& [json, expected] : cases) {
    auto clients = ParseClientsFile(json);
    // An accepted text has no error to read, hence ASSERT rather than EXPECT here.
    ASSERT_FALSE(clients) << json;
    EXPECT_NE(clients.error().message().find(expected), std::string::npos) << clients.error().message();
  }
}

TEST(CheckClient, RedirectUris) {
  // Besides web addresses, a private scheme such as "com.example.app:/oauth" passes. "1https"
  // fails because a URI scheme has to begin with a letter, "/relative/path" because it has no
  // scheme.
  const std::pair<const char*, bool> cases[] = {
      {"https://app.example/cb", true},    {"http://localhost:8080/cb?x=1", true},
      {"com.example.app:/oauth", true},    {"/relative/path", false},
      {"https://app.example/cb#f", false}, {"https://app.example/a b", false},
      {"1https://app.example/", false},    {"", false},
  };
  for (const auto& [uri, ok] : cases) {
    db::OAuthClient client;
    // Id and name are filled in so that the redirect URI alone decides the outcome.
    client.client_id = "c";
    client.name = "n";
    client.redirect_uris = {uri};
    EXPECT_EQ(static_cast<bool>(CheckClient(client)), ok) << uri;
  }
}

}  // namespace
}  // namespace keyvane::oidc
