/*
 * Runs ResetPassword against stored verification requests and checks what a reset changes, what it
 * leaves alone and which error comes first when it refuses. The fixture gives jane an old password
 * and a pending request whose token is token_. Tests pass a token through Reset and then read the
 * store back: PasswordIs for the password, GetVerificationByToken for whether the link survived. A
 * refusal before the request is consumed must leave both as they were, while a success uses the
 * request up and ends the user's sessions.
 */
#include <gtest/gtest.h>

#include "jwt/jwt.h"
#include "server/constants/messages.h"
#include "server/resolvers/account_test_support.h"
#include "server/passwords/hash_password.h"
#include "server/tokens/verification_token.h"

namespace keyvane::resolvers {
namespace {

using namespace std::literals;

class ResetPasswordTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    jane_ = SeedUser("jane@example.com", "old password");
    token_ = RequestReset("jane@example.com");
  }

  // Stores a request for `email` as forgotPassword does; gives its token.
  static std::string RequestReset(const std::string& email, std::int64_t made_at = jwt::UnixNow(),
                                  std::string_view purpose = "forgot_password") {
    // The token and its row are made directly, not through ForgotPassword, so a test can date them
    // in the past, choose the purpose or use an address with no account. The row expires at
    // made_at + 1800, which is 30 minutes.
    auto token = tokens::CreateVerificationToken(email, purpose, testing::kHost, made_at);
    EXPECT_TRUE(token);
    EXPECT_TRUE(db::Mgr->AddVerification({0, *token, std::string(purpose), made_at + 1800, 0, 0, email}));
    return *token;
  }

  static auto Reset(std::string token, std::string password, std::string confirm) {
    model::ResetPassowrdInput input{std::move(token), std::move(password), std::move(confirm)};
    return Serve(Request(),
                 [&](const RequestContext& ctx) { return ResetPassword(ctx, input, jwt::UnixNow()); });
  }

  static bool PasswordIs(const std::string& email, std::string_view password) {
    // The store holds a hash, so a password is checked by comparing against it rather than by
    // string equality.
    return passwords::ComparePassword(Stored(email).Password, password).has_value();
  }

  db::User jane_;
  std::string token_;
};

TEST_F(ResetPasswordTest, SetsThePasswordOnceEndsEverySessionAndNothingElse) {
  const std::string id = std::to_string(jane_.ID);
  // Two logins, so that ending just one session would show up in the count below.
  const std::string phone = LogIn(jane_), laptop = LogIn(jane_);
  ASSERT_EQ(session::ListSessions(id, jwt::UnixNow())->size(), 2u);
  auto served = Reset(token_, "new password", "new password");
  ASSERT_TRUE(served.result) << served.result.error().message();
  EXPECT_EQ(served.result->message, messages::kPasswordUpdated);
  EXPECT_TRUE(served.SetCookies().empty());

  EXPECT_TRUE(PasswordIs("jane@example.com", "new password"));
  EXPECT_FALSE(PasswordIs("jane@example.com", "old password"));
  const db::User after = Stored("jane@example.com");
  EXPECT_EQ(after.EmailVerifiedAt, jane_.EmailVerifiedAt);
  EXPECT_EQ(after.SignupMethod, jane_.SignupMethod);
  EXPECT_EQ(session::ListSessions(id, jwt::UnixNow())->size(), 0u) << "every session ends";
  EXPECT_EQ(session::GetToken(id), "");
  EXPECT_FALSE(db::Mgr->GetVerificationByEmail("jane@example.com")) << "the request is used up";

  // The new password is acceptable and confirmed, so only the used-up request can make this second
  // call fail.
  auto again = Reset(token_, "third password", "third password");
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error().message(), messages::kInvalidToken);
  EXPECT_TRUE(PasswordIs("jane@example.com", "new password"));
}

TEST_F(ResetPasswordTest, RefusalsChangeNothing) {
  // A stored request whose token was signed under another key.
  std::string foreign;
  {
    // The other key applies only inside this block. Reset later finds the stored row but cannot
    // verify the token's signature. Joe needs no account, because the user is looked up after that
    // check.
    constants::ScopedSettings other_key;
    other_key.Set(constants::JWT_SECRET, "another secret");
    foreign = RequestReset("joe@example.com");
  }
  // Dated one second later so that it differs from token_, which has the same address, purpose and
  // host; the same claims could otherwise sign to the same string, and that one is stored.
  const std::string not_stored = *tokens::CreateVerificationToken("jane@example.com", "forgot_password",
                                                                  testing::kHost, jwt::UnixNow() + 1);

  // "pw" is below the minimum length, yet no case reports that: each refusal here comes before the
  // password rule is applied. The s suffix keeps the bytes after the NUL, so the two four-byte
  // strings differ only in their last byte, and a comparison that stopped at the NUL would take
  // them as equal.
  struct Case {
    const char* name;
    bool basic_auth_disabled;
    std::string token, password, confirm;
    std::string_view error;
  } cases[] = {
      {"switched off", true, token_, "pw", "pw", messages::kBasicAuthDisabled},
      {"confirmation differs, before the token is looked at", false, "not a token", "pw", "pW",
       messages::kResetPasswordsDiffer},
      {"confirmation longer", false, token_, "pw", "pw ", messages::kResetPasswordsDiffer},
      {"differ after a NUL", false, token_, "pw\0a"s, "pw\0b"s, messages::kResetPasswordsDiffer},
      {"not stored", false, "not a token", "pw", "pw", messages::kInvalidToken},
      {"signed and not stored", false, not_stored, "pw", "pw", messages::kInvalidToken},
      {"stored, signed under another key", false, foreign, "pw", "pw", messages::kInvalidToken},
  };
  for (const Case& c : cases) {
    // Set anew for each case, so the switch from the first one does not carry over to the rest.
    settings_.Set(constants::DISABLE_BASIC_AUTHENTICATION, c.basic_auth_disabled ? "true" : "");
    auto served = Reset(c.token, c.password, c.confirm);
    ASSERT_FALSE(served.result) << c.name;
    EXPECT_EQ(served.result.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE(PasswordIs("jane@example.com", "old password"));
  EXPECT_TRUE(db::Mgr->GetVerificationByToken(token_)) << "the link still works";
}

TEST_F(ResetPasswordTest, AnExpiredTokenFailsAndANewRequestReplacesIt) {
  // Made 1801 seconds ago with a life of 1800, so it ran out one second ago.
  const std::string expired = RequestReset("jane@example.com", jwt::UnixNow() - 1801);
  auto served = Reset(expired, "new password", "new password");
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), messages::kInvalidToken);
  // Verification fails before the request is consumed, so the row is not deleted.
  EXPECT_TRUE(db::Mgr->GetVerificationByToken(expired)) << "an expired request stays stored";

  model::ForgotPasswordInput input{"jane@example.com"};
  ASSERT_TRUE(Serve(Request(), [&](const RequestContext& ctx) {
                return ForgotPassword(ctx, input, jwt::UnixNow());
              }).result);
  // The mailed token is read from the store, as the response is not where a caller gets it.
  const std::string fresh = db::Mgr->GetVerificationByEmail("jane@example.com")->Token;
  EXPECT_EQ(Reset(expired, "new password", "new password").result.error().message(), messages::kInvalidToken);
  EXPECT_TRUE(Reset(fresh, "new password", "new password").result);
  EXPECT_TRUE(PasswordIs("jane@example.com", "new password"));
}

TEST_F(ResetPasswordTest, ASignUpTokenSetsThePasswordWithoutVerifying) {
  // The final 0 seeds joe as unverified, so the last check would notice a reset that also set the
  // verification time.
  const db::User joe = SeedUser("joe@example.com", "joe's first", "basic_auth", 0);
  const std::string signup = RequestReset("joe@example.com", jwt::UnixNow(), "basic_auth_signup");
  ASSERT_TRUE(Reset(signup, "new password", "new password").result);
  EXPECT_TRUE(PasswordIs("joe@example.com", "new password"));
  EXPECT_EQ(Stored("joe@example.com").EmailVerifiedAt, 0);
}

// The account starts with no password. The reset writes back the record it read with only the
// password changed, so the sign-up method stays "google" and does not gain a basic one.
TEST_F(ResetPasswordTest, AProviderOnlyAccountGetsAPasswordAndKeepsItsMethods) {
  SeedUser("google@example.com", "", "google");
  ASSERT_TRUE(Reset(RequestReset("google@example.com"), "new password", "new password").result);
  EXPECT_TRUE(PasswordIs("google@example.com", "new password"));
  EXPECT_EQ(Stored("google@example.com").SignupMethod, "google");
}

TEST_F(ResetPasswordTest, NoAccountForTheTokensAddressGivesTheStoreError) {
  // The request and its token are both good here, so the call gets as far as the user lookup. That
  // error is passed on as it is, unlike a missing request, which is turned into "invalid token".
  auto served = Reset(RequestReset("ghost@example.com"), "new password", "new password");
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), messages::kRecordNotFound);
}

// Seven characters is one short of the minimum of 8. "short" breaks the same rule, but its token
// is refused first, so the caller learns nothing about the password rule without a usable link.
TEST_F(ResetPasswordTest, ANewPasswordOutsideTheBoundsChangesNothing) {
  struct Case {
    const char* name;
    std::string token, password;
    std::string_view error;
  } cases[] = {
      {"7 characters", token_, "1234567", "password must be at least 8 characters"},
      {"73 bytes", token_, std::string(73, 'x'), messages::kPasswordTooLong},
      {"a bad token answers so first", "not a token", "short", messages::kInvalidToken},
  };
  for (const Case& c : cases) {
    auto served = Reset(c.token, c.password, c.password);
    ASSERT_FALSE(served.result) << c.name;
    EXPECT_EQ(served.result.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE(PasswordIs("jane@example.com", "old password"));
  EXPECT_TRUE(db::Mgr->GetVerificationByToken(token_)) << "the link still works";
}

TEST_F(ResetPasswordTest, APasswordThatCannotBeHashedChangesNothing) {
  // With the NUL counted the password has 12 bytes, long enough for the length rule, so it is the
  // hashing step that refuses it. That step runs before the request is consumed, which is why the
  // link survives.
  auto served = Reset(token_, "new\0password"s, "new\0password"s);
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), messages::kPasswordHasNul);
  EXPECT_TRUE(PasswordIs("jane@example.com", "old password"));
  EXPECT_TRUE(db::Mgr->GetVerificationByToken(token_)) << "the link still works";
}

TEST_F(ResetPasswordTest, AFailedWriteGivesTheStoreError) {
  // The fault hits the last step, after the request has been consumed and the sessions ended. The
  // store's own message must reach the caller unchanged, and the old password must still match.
  Faulty().fail_update_user = true;
  auto served = Reset(token_, "new password", "new password");
  ASSERT_FALSE(served.result);
  EXPECT_TRUE(served.result.error().IsInternal());
  EXPECT_EQ(served.result.error().message(), "UNIQUE constraint failed: keyvane_users.email");
  EXPECT_TRUE(PasswordIs("jane@example.com", "old password"));
}

}  // namespace
}  // namespace keyvane::resolvers
