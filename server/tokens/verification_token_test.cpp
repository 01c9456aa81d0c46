/*
 * Checks the payload layout, the expiry limit, the repeatability and the refusals of verification
 * tokens against a pinned clock and known settings. Each test makes a token through the public
 * functions, then decodes it or verifies it at a chosen second. Some change a setting halfway,
 * which works because signing and verifying read the settings on every call.
 */
#include "server/tokens/verification_token.h"

#include <gtest/gtest.h>

#include <string>

#include "server/constants/constants.h"
#include "server/constants/scoped_settings.h"
#include "server/tokens/signing_keys.h"

namespace keyvane::tokens {
namespace {

constexpr std::int64_t kT = 1'766'000'000;  // the pinned clock

class VerificationTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.Set(constants::JWT_SECRET, "unit-test-secret");
    settings_.Set(constants::JWT_TYPE, "HS256");
    settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "https://auth.example.com");
  }

  constants::ScopedSettings settings_;
};

TEST_F(VerificationTokenTest, LayoutAndThirtyMinuteBoundary) {
  auto token = CreateVerificationToken("ann@example.com", "forgot_password", "app.example.com:8080", kT);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  // The first and last dots enclose the payload, as a signed token is header.payload.signature.
  const std::size_t dot1 = token->find('.'), dot2 = token->rfind('.');
  // The kid is computed, not written out, because it is derived from the secret set in SetUp.
  EXPECT_EQ(*jwt::Base64UrlDecode(token->substr(0, dot1)),
            R"({"alg":"HS256","typ":"JWT","kid":")" + SecretKeyId("unit-test-secret") + R"("})");
  EXPECT_EQ(*jwt::Base64UrlDecode(token->substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"exp":1766001800,"token_type":"forgot_password","email":"ann@example.com",)"
            R"("host":"app.example.com:8080","iss":"https://auth.example.com",)"
            R"("aud":"https://auth.example.com#verification","iat":1766000000,"nbf":1766000000})");

  // The second named by exp still passes; one second later the token is refused as expired by 1s.
  auto at_exp = VerifyVerificationToken(*token, kT + 1800);
  ASSERT_TRUE(at_exp.ok()) << at_exp.error->message();
  EXPECT_EQ(at_exp.claims.exp, kT + 1800);
  EXPECT_EQ(at_exp.claims.token_type, "forgot_password");
  EXPECT_EQ(at_exp.claims.email, "ann@example.com");
  EXPECT_EQ(at_exp.claims.host, "app.example.com:8080");

  auto after = VerifyVerificationToken(*token, kT + 1801);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error->message(), "token is expired by 1s");
  // The claims are filled in even when verification fails, so a caller must look at the error
  // before using them.
  EXPECT_EQ(after.claims.email, "ann@example.com");
}

TEST_F(VerificationTokenTest, SameInputsInTheSameSecondGiveTheSameToken) {
  auto a = CreateVerificationToken("ann@example.com", "basic_auth_signup", "h", kT);
  auto b = CreateVerificationToken("ann@example.com", "basic_auth_signup", "h", kT);
  // One second more changes exp, iat and nbf, and with them the signed bytes.
  auto c = CreateVerificationToken("ann@example.com", "basic_auth_signup", "h", kT + 1);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST_F(VerificationTokenTest, ForgedOrUnsignableTokens) {
  auto token = CreateVerificationToken("ann@example.com", "update_email", "h", kT);
  ASSERT_TRUE(token.has_value());
  // The token's kid no longer fits the new secret either, yet the failure reported for an HS
  // method is the signature.
  settings_.Set(constants::JWT_SECRET, "another-secret");
  auto v = VerifyVerificationToken(*token, kT);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error->message(), "signature is invalid");

  // RS256 sends SignToken to the installed key set; this test installs none, so it fails before
  // any signing.
  settings_.Set(constants::JWT_TYPE, "RS256");
  auto refused = CreateVerificationToken("ann@example.com", "update_email", "h", kT);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "no signing key is installed");
  // "none" is no key-pair method, so it passes that branch and the refusal comes from the signing
  // step.
  settings_.Set(constants::JWT_TYPE, "none");
  refused = CreateVerificationToken("ann@example.com", "update_email", "h", kT);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "'none' signature type is not allowed");
}

}  // namespace
}  // namespace keyvane::tokens
