// The limits as the resolvers apply them, on a fake clock.
#include <gtest/gtest.h>

#include "server/constants/messages.h"
#include "server/limits/limits.h"
#include "server/resolvers/account_test_support.h"

namespace keyvane::resolvers {
namespace {

// Runs the resolvers with small, round limits and a clock that moves only when a test advances it,
// so the waits can be compared to the exact second.
class AbuseLimitsTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    settings_.login.free_failures = 5;
    settings_.login.first_wait_ms = 30'000;
    settings_.login.max_wait_ms = 900'000;
    settings_.login.group_max_failures = 100;
    settings_.password = {1000, 60'000};  // out of the way unless a test tightens it
    Apply();
  }
  void TearDown() override {
    // The limiter was given the address of clock_, a member of this fixture, so it must let go of
    // it before the fixture is destroyed.
    limits::Configure({}, nullptr, nullptr);
    AccountTest::TearDown();
  }
  // Has to be called again after a change to settings_. Each call hands over a new store, so
  // failures counted before it are forgotten.
  void Apply() { limits::Configure(settings_, ratelimit::NewMemoryStore(1000), &clock_); }

  static http::Request From(std::string_view client) {
    http::Request r = Request();
    r.remote_address = std::string(client);
    return r;
  }
  // Hides the base fixture's LogIn, which opens a session for a seeded user; this one runs the
  // Login resolver with a password, and so passes through the limits.
  static auto LogIn(std::string_view client, std::string email, std::string password) {
    model::LoginInput input{std::move(email), std::move(password)};
    return Serve(From(client), [&](const RequestContext& ctx) { return Login(ctx, input); });
  }
  template <class R>
  static void ExpectRefused(const R& result, std::int64_t retry_after, const char* what) {
    // An ASSERT here ends only this helper, not the calling test. It keeps error() from being read
    // on a success.
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().message(), messages::kTooManyAttempts) << what;
    EXPECT_TRUE(result.error().IsRateLimited()) << what;
    EXPECT_EQ(result.error().retry_after_seconds(), retry_after) << what;
  }

  // Hides the base fixture's settings_, through which AccountTest sets the constants; in this
  // class the name means the limits.
  limits::Settings settings_;
  ratelimit::FakeClock clock_;
};

TEST_F(AbuseLimitsTest, GuessingMeetsAGrowingWaitThatTheRightPasswordWaitsOutToo) {
  SeedUser("jane@example.com", "right password");
  // All five free failures get the ordinary answer; the fifth one starts the 30 s wait.
  for (int i = 0; i < 5; ++i) {
    auto r = LogIn("203.0.113.5", "jane@example.com", "guess").result;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), messages::kInvalidPassword) << i;
  }
  // The guesses above may have logged the same text, so the search below starts from here.
  const std::size_t log_before = Log().size();
  ExpectRefused(LogIn("203.0.113.5", "jane@example.com", "right password").result, 30,
                "right password, waiting");
  EXPECT_EQ(Log().find("Compare password error:", log_before), std::string::npos) << "no password check ran";
  EXPECT_EQ(session::SessionStoreObj.in_memory_store->Size(), 0u);

  // Another client of the account is not held up.
  EXPECT_TRUE(LogIn("198.51.100.7", "jane@example.com", "right password").result);

  clock_.AdvanceSeconds(29);
  // 29 of the 30 seconds are over. That exactly 1 is left also shows that the refused attempt
  // above did not restart or lengthen the wait.
  ExpectRefused(LogIn("203.0.113.5", "jane@example.com", "right password").result, 1, "one second left");
  clock_.AdvanceSeconds(1);
  EXPECT_FALSE(LogIn("203.0.113.5", "jane@example.com", "guess").result);  // the sixth failure: 60 s
  // Being made to wait at all shows that the other client's successful login did not clear this
  // client's failures.
  ExpectRefused(LogIn("203.0.113.5", "jane@example.com", "right password").result, 60, "doubled");
  clock_.AdvanceSeconds(60);
  auto in = LogIn("203.0.113.5", "jane@example.com", "right password");
  ASSERT_TRUE(in.result) << in.result.error().message();

  // The success cleared this client's run: four more failures cost no wait.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(LogIn("203.0.113.5", "jane@example.com", "guess").result);
  // Had the count been kept, the first of these four guesses would have been the seventh failure,
  // and this login would be refused.
  EXPECT_TRUE(LogIn("203.0.113.5", "jane@example.com", "right password").result);
}

TEST_F(AbuseLimitsTest, AnUnknownAddressAnswersLikeAKnownOne) {
  SeedUser("jane@example.com", "right password");
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(LogIn("203.0.113.5", "jane@example.com", "guess").result);
    EXPECT_FALSE(LogIn("203.0.113.5", "nobody@example.com", "guess").result);
  }
  auto known = LogIn("203.0.113.5", "jane@example.com", "guess").result;
  // The capitals must meet the count gathered under the lower-case spelling; counted apart, this
  // would be a first failure with no wait.
  auto unknown = LogIn("203.0.113.5", "NOBODY@example.com", "guess").result;
  ExpectRefused(known, 30, "known");
  ExpectRefused(unknown, 30, "unknown, in capitals");
}

TEST_F(AbuseLimitsTest, ManyClientsFailingLockTheAccountForEveryone) {
  settings_.login.group_max_failures = 6;
  Apply();
  SeedUser("jane@example.com", "right password");
  // Seven clients fail once each, far below the five free failures of a single client, so only the
  // limit of 6 for the whole account can cause the refusal below.
  for (int i = 0; i < 7; ++i) {
    EXPECT_FALSE(LogIn("203.0.113." + std::to_string(i), "jane@example.com", "guess").result) << i;
  }
  // The lock lasts max_wait_ms, 900'000 ms, which is 900 s.
  ExpectRefused(LogIn("198.51.100.7", "jane@example.com", "right password").result, 900, "a fresh client");
  // The same client still gets the ordinary answer for another address, so the lock belongs to the
  // account.
  EXPECT_TRUE(LogIn("198.51.100.7", "other@example.com", "x").result.error().message() ==
              messages::kUserNotFound);
  clock_.AdvanceSeconds(900);
  EXPECT_TRUE(LogIn("198.51.100.7", "jane@example.com", "right password").result);
}

TEST_F(AbuseLimitsTest, TheOldPasswordOfUpdateProfileSharesTheLoginRule) {
  const db::User jane = SeedUser("jane@example.com", "right password");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(LogIn("203.0.113.5", "jane@example.com", "guess").result);
  // The qualified name picks the base's helper, which opens a session without clearing the three
  // failures counted so far.
  const std::string token = AccountTest::LogIn(jane);
  auto change = [&](std::string old_password) {
    model::UpdateProfileInput input;
    input.old_password = std::move(old_password);
    input.new_password = input.confirm_new_password = "new password";
    http::Request r = WithBearer(token);
    r.remote_address = "203.0.113.5";
    return Serve(std::move(r), [&](const RequestContext& ctx) { return UpdateProfile(ctx, input); }).result;
  };
  // These are failures four and five: three at login and two here use up the five free ones, so
  // the next attempt through either resolver has to wait 30 s.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(change("guess").error().message(), messages::kIncorrectOldPassword);
  ExpectRefused(change("right password"), 30, "old password while waiting");
  ExpectRefused(LogIn("203.0.113.5", "jane@example.com", "right password").result, 30, "login while waiting");
  EXPECT_TRUE(utils::ComparePassword(Stored("jane@example.com").Password, "right password")) << "unchanged";
}

TEST_F(AbuseLimitsTest, PasswordOperationsPerClient) {
  settings_.password = {3, 60'000};
  Apply();
  SeedUser("jane@example.com", "pw");
  EXPECT_TRUE(LogIn("203.0.113.5", "jane@example.com", "pw").result);
  EXPECT_TRUE(LogIn("203.0.113.5", "jane@example.com", "pw").result);
  model::ResetPassowrdInput reset{"no-such-token", "a", "a"};
  // The reset fails on its token and yet counts, which makes it the third operation after two
  // successful logins.
  auto r = Serve(From("203.0.113.5"), [&](const RequestContext& ctx) { return ResetPassword(ctx, reset); });
  EXPECT_EQ(r.result.error().message(), messages::kInvalidToken);
  // Three operations per 60'000 ms come back at one every 20 s, hence the wait of 20.
  ExpectRefused(LogIn("203.0.113.5", "jane@example.com", "pw").result, 20, "fourth in a minute");
  EXPECT_TRUE(LogIn("203.0.113.6", "jane@example.com", "pw").result) << "another client";
}

TEST_F(AbuseLimitsTest, TheFourthMailToOneAddressIsRefusedAndNotSent) {
  // Without the sink, mail goes to a closed port and the count of received mails below would be 0.
  StartMailSink();
  SeedUser("jane@example.com", "pw");
  auto forgot = [&](std::string_view client) {
    model::ForgotPasswordInput input{"Jane@example.com"};
    return Serve(From(client), [&](const RequestContext& ctx) { return ForgotPassword(ctx, input); }).result;
  };
  // Each request comes from another client, so only the recipient's limit can be reached. SetUp
  // does not set that limit; it comes from the defaults of limits::Settings.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(forgot("203.0.113." + std::to_string(i))) << i;
  // A further stored request would replace this token, so finding it unchanged later proves that
  // the refused calls wrote nothing.
  const std::string token = db::Mgr->GetVerificationByEmail("jane@example.com")->Token;
  ExpectRefused(forgot("198.51.100.7"), 300, "fourth to one recipient, from a fresh client");
  model::ResendVerifyEmailInput resend{"jane@example.com"};
  ExpectRefused(
      Serve(From("198.51.100.8"), [&](const RequestContext& ctx) { return ResendVerifyEmail(ctx, resend); })
          .result,
      300, "resend to the same recipient");
  EXPECT_EQ(db::Mgr->GetVerificationByEmail("jane@example.com")->Token, token) << "nothing stored";
  // Mails() first waits for the background pool, so a fourth mail still queued would be counted
  // too.
  EXPECT_EQ(Mails().size(), 3u);
  clock_.AdvanceSeconds(300);
  EXPECT_TRUE(forgot("198.51.100.7"));
}

TEST_F(AbuseLimitsTest, OffLetsEverythingThrough) {
  settings_.enabled = false;
  // Both rules would bite if they were on: ten guesses exceed the five free failures, and the
  // second attempt already exceeds one password operation.
  settings_.password = {1, 60'000};
  Apply();
  SeedUser("jane@example.com", "pw");
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(LogIn("203.0.113.5", "jane@example.com", "guess").result);
  EXPECT_TRUE(LogIn("203.0.113.5", "jane@example.com", "pw").result);
}

}  // namespace
}  // namespace keyvane::resolvers
