/*
 * Runs IssueVerification against a test store and checks both the token it returns and the request
 * it leaves behind. The success tests compare the token's claims with the single stored row. The
 * failure test breaks the signing, the hook and the store in turn and expects an empty store each
 * time.
 */
#include "server/resolvers/issue_verification.h"

#include <gtest/gtest.h>

#include "server/constants/messages.h"
#include "server/resolvers/account_test_support.h"
#include "server/tokens/verification_token.h"

namespace keyvane::resolvers {
namespace {

constexpr std::int64_t kNow = 1'750'000'000;

class IssueVerificationTest : public testing::AccountTest {
 protected:
  // A failed read is reported by EXPECT_TRUE before the empty list is returned, so a test that
  // expects no requests cannot pass on a read error.
  static std::vector<db::VerificationRequest> Requests() {
    auto all = db::Mgr->GetVerificationRequests();
    EXPECT_TRUE(all);
    return all ? *all : std::vector<db::VerificationRequest>{};
  }
};

TEST_F(IssueVerificationTest, StoresTheRequestOfTheTokenItReturns) {
  bool ran = false;
  auto token = IssueVerification("jane@example.com", "update_email", "app.example.com:8443", kNow, [&] {
    ran = true;
    EXPECT_TRUE(Requests().empty()) << "the caller's writes come before the request";
    return base::Status{};
  });
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_TRUE(ran);

  auto claims = tokens::VerifyVerificationToken(*token, kNow);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims.claims.email, "jane@example.com");
  EXPECT_EQ(claims.claims.token_type, "update_email");
  EXPECT_EQ(claims.claims.host, "app.example.com:8443");
  EXPECT_EQ(claims.claims.exp, kNow + tokens::kVerificationTokenLifetimeSeconds);

  auto stored = Requests();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Token, *token);
  EXPECT_EQ(stored[0].Identifier, "update_email");
  EXPECT_EQ(stored[0].Email, "jane@example.com");
  EXPECT_EQ(stored[0].ExpiresAt, kNow + tokens::kVerificationTokenLifetimeSeconds);
}

TEST_F(IssueVerificationTest, ANewRequestReplacesTheAddresssLastOne) {
  ASSERT_TRUE(IssueVerification("jane@example.com", "basic_auth_signup", "a.example", kNow));
  // Another purpose, host and time, so the two tokens differ and the checks below can tell which
  // one was kept.
  auto second = IssueVerification("jane@example.com", "forgot_password", "b.example", kNow + 60);
  ASSERT_TRUE(second);
  auto stored = Requests();
  // One row although the purposes differ: the replacement goes by address alone, not by address
  // and identifier.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Token, *second);
  EXPECT_EQ(stored[0].Identifier, "forgot_password");
}

TEST_F(IssueVerificationTest, TheFirstFailureEndsItWithNothingStored) {
  struct Case {
    const char* name;
    const char* jwt_type;
    bool refuse_store;
    bool refuse_before;
    std::string_view error;
    bool before_runs;
    const char* log;  // a line the log must hold, or nullptr
  } cases[] = {
      {"unsignable", "PS256", false, false, "key is of invalid type", false,
       " Error generating token key is of invalid type\n"},
      {"the caller's writes fail", "HS256", false, true, messages::kSessionStoreUnavailable, true, nullptr},
      {"the store refuses", "HS256", true, false, "database is locked", true, nullptr},
  };
  testing::FaultyManager& faulty = Faulty();
  for (const Case& c : cases) {
    // The rows share one fixture, so the signing method and the store fault are set again for
    // each; otherwise the second row would still sign with PS256 and never reach its hook.
    settings_.Set(constants::JWT_TYPE, c.jwt_type);
    faulty.fail_add_verification = c.refuse_store;
    bool ran = false;
    auto token =
        IssueVerification("jane@example.com", "update_email", "a.example", kNow, [&]() -> base::Status {
          ran = true;
          if (c.refuse_before) return base::Fail(std::string(messages::kSessionStoreUnavailable));
          return {};
        });
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().message(), c.error) << c.name;
    EXPECT_EQ(ran, c.before_runs) << c.name;
    if (c.log) { EXPECT_NE(Log().find(c.log), std::string::npos) << c.name << ": " << Log(); }
    // No row may store anything, so a request left by an earlier row would show here too.
    EXPECT_TRUE(Requests().empty()) << c.name;
  }
}

}  // namespace
}  // namespace keyvane::resolvers
