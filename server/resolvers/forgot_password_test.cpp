/*
 * Runs ForgotPassword through a served request and then looks at what it left behind: the stored
 * verification requests and the mails caught by the sink. The cases cover refusals, the contents
 * of the stored token and its link, replacement of an earlier request, accounts of different
 * origin, and a store that fails. Tests that look at mails start the sink before calling the
 * resolver.
 */
#include <gtest/gtest.h>

#include "jwt/jwt.h"
#include "server/constants/messages.h"
#include "server/resolvers/account_test_support.h"
#include "server/tokens/verification_token.h"

namespace keyvane::resolvers {
namespace {

class ForgotPasswordTest : public testing::AccountTest {
 protected:
  static auto Forgot(std::string email) {
    model::ForgotPasswordInput input{std::move(email)};
    return Serve(Request(),
                 [&](const RequestContext& ctx) { return ForgotPassword(ctx, input, jwt::UnixNow()); });
  }
  // EXPECT and not ASSERT, because gtest's ASSERT macros cannot be used in a function that returns
  // a value; a failed read is recorded and yields an empty list.
  static std::vector<db::VerificationRequest> Requests() {
    auto all = db::Mgr->GetVerificationRequests();
    EXPECT_TRUE(all);
    return all ? *all : std::vector<db::VerificationRequest>{};
  }
};

TEST_F(ForgotPasswordTest, RefusalsInCheckOrderStoreAndMailNothing) {
  StartMailSink();
  SeedUser("jane@example.com", "pw");
  // The rows follow the resolver's order of checks. A bad address with the switch on must report
  // the switch, which shows that it is tested first. The address with a leading blank passes the
  // syntax check and fails only at the account lookup, so it is used untrimmed.
  struct Case {
    const char* name;
    bool basic_auth_disabled;
    const char* email;
    std::string_view error;
  } cases[] = {
      {"switched off, before the address is looked at", true, "not an address", messages::kBasicAuthDisabled},
      {"switched off", true, "jane@example.com", messages::kBasicAuthDisabled},
      {"not an address, before the account is looked up", false, "nobody at example.com",
       messages::kInvalidEmail},
      {"empty", false, "", messages::kInvalidEmail},
      {"two addresses", false, "jane@example.com, joe@example.com", messages::kInvalidEmail},
      {"no account", false, "nobody@example.com", messages::kUserNotFound},
      {"blanks are not trimmed", false, " jane@example.com", messages::kUserNotFound},
  };
  for (const Case& c : cases) {
    // Set on every pass, since the value of the previous case would otherwise carry over.
    settings_.Set(constants::DISABLE_BASIC_AUTHENTICATION, c.basic_auth_disabled ? "true" : "");
    auto served = Forgot(c.email);
    ASSERT_FALSE(served.result) << c.name;
    EXPECT_EQ(served.result.error().message(), c.error) << c.name;
  }
  // Checked once after the loop: one request or mail left by any of the cases would show up here.
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Mails().empty());
}

TEST_F(ForgotPasswordTest, StoresAResetRequestAndMailsItsLinkToTheLowerCasedAddress) {
  StartMailSink();
  SeedUser("jane@example.com", "pw");
  // The clock is read on both sides of the call because a second may pass during it. With before
  // 1000 and after 1001, the expiry must lie from 2800 to 2801.
  const std::int64_t before = jwt::UnixNow();
  auto served = Forgot("Jane@EXAMPLE.com");
  const std::int64_t after = jwt::UnixNow();
  ASSERT_TRUE(served.result) << served.result.error().message();
  EXPECT_EQ(served.result->message, messages::kResetMailSent);
  EXPECT_TRUE(served.SetCookies().empty());

  const std::vector<db::VerificationRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const db::VerificationRequest& r = requests[0];
  EXPECT_EQ(r.Email, "jane@example.com");
  EXPECT_EQ(r.Identifier, "forgot_password");
  EXPECT_GE(r.ExpiresAt, before + 1800);
  EXPECT_LE(r.ExpiresAt, after + 1800);
  auto verified = tokens::VerifyVerificationToken(r.Token);
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified.claims.email, "jane@example.com");
  EXPECT_EQ(verified.claims.token_type, "forgot_password");
  EXPECT_EQ(verified.claims.host, testing::kHost) << "the Host header as sent, port included";
  // The token and its stored request must expire at the same second, or one would outlive the
  // other.
  EXPECT_EQ(verified.claims.exp, r.ExpiresAt);

  const auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"jane@example.com"});
  EXPECT_EQ(mails[0].Header("Subject"), messages::kResetMailSubject);
  // The link must carry the very token that was stored, since a reset link is matched against the
  // stored request.
  EXPECT_NE(
      mails[0].body.find("<a href=\"https://auth.example.com:8080/reset-password?token=" + r.Token + "\">"),
      std::string::npos)
      << mails[0].body;
}

TEST_F(ForgotPasswordTest, ReplacesThePendingRequestOfTheAddress) {
  SeedUser("new@example.com", "pw", "basic_auth", 0);
  // Purpose, host and time all differ from those of the reset token made below, so the two token
  // texts cannot be equal by chance.
  auto signup_token =
      tokens::CreateVerificationToken("new@example.com", "basic_auth_signup", "x", jwt::UnixNow() - 5);
  ASSERT_TRUE(signup_token);
  auto pending =
      db::Mgr->AddVerification({0, *signup_token, "basic_auth_signup", 1, 0, 0, "new@example.com"});
  ASSERT_TRUE(pending);

  ASSERT_TRUE(Forgot("new@example.com").result);
  const std::vector<db::VerificationRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The same ID shows that the pending row was overwritten in place, not deleted and added anew.
  EXPECT_EQ(requests[0].ID, pending->ID);
  EXPECT_EQ(requests[0].Identifier, "forgot_password");
  EXPECT_NE(requests[0].Token, *signup_token);
  EXPECT_FALSE(db::Mgr->GetVerificationByToken(*signup_token)) << "the sign-up link is dead from now on";
}

TEST_F(ForgotPasswordTest, AnyAccountQualifies) {
  SeedUser("google@example.com", "", "google", 0);
  SeedUser("unverified@example.com", "pw", "basic_auth", 0);
  EXPECT_TRUE(Forgot("google@example.com").result);
  EXPECT_TRUE(Forgot("unverified@example.com").result);
  // Two addresses, so two requests: replacement works per address and does not touch another
  // account's request.
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(ForgotPasswordTest, ARefusedRequestFailsTheCallAndSendsNoMail) {
  StartMailSink();
  SeedUser("jane@example.com", "pw");
  // Makes the store refuse the write after all input checks have passed and the account has been
  // found.
  Faulty().fail_add_verification = true;
  auto served = Forgot("jane@example.com");
  ASSERT_FALSE(served.result);
  // The store's own text reaches the caller unchanged, and since the mail is queued only after a
  // successful write, none leaves.
  EXPECT_EQ(served.result.error().message(), "database is locked");
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Mails().empty());
}

}  // namespace
}  // namespace keyvane::resolvers
