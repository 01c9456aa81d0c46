// The limits as the resolvers apply them, on a fake clock.
#include <gtest/gtest.h>

#include "server/constants/messages.h"
#include "server/limits/limits.h"
#include "server/resolvers/account_test_support.h"

namespace keyvane::resolvers {
namespace {

// Runs the account resolvers against limits built on a memory store and a fake clock, so a wait of
// minutes passes with one AdvanceSeconds and the seconds left can be compared exactly. A test that
// changes settings_ must call Apply() before the change counts.
class AbuseLimitsTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // With these values the fifth failure in a row starts a wait of 30 s, and a further failure
    // doubles it, up to 900 s. The account-wide limit of 100 stays out of reach unless a test
    // lowers it.
    settings_.login.free_failures = 5;
    settings_.login.first_wait_ms = 30'000;
    settings_.login.max_wait_ms = 900'000;
    settings_.login.group_max_failures = 100;
    settings_.password = {1000, 60'000};  // out of the way unless a test tightens it
    Apply();
  }
  void TearDown() override {
    // The limits hold a pointer to clock_, a member of this fixture, so they must let go of it
    // before the fixture is destroyed.
    limits::Configure({}, nullptr, nullptr);
    AccountTest::TearDown();
  }
  void Apply() {
    // Each call installs a new store sized from the settings, so it also forgets the failures
    // counted so far.
    limits::Configure(settings_, ratelimit::NewMemoryStore(limits::Tables(settings_)), &clock_);
  }

  static http::Request From(std::string_view client, std::string_view cookie = {}) {
    http::Request r = Request();
    r.remote_address = std::string(client);
    if (!cookie.empty()) r.headers.Add("Cookie", cookie);
    return r;
  }
  // Hides the base fixture's LogIn, which takes a seeded user; that one needs its full name,
  // AccountTest::LogIn. The resolver is handed the real time here, while the limits follow clock_.
  static auto LogIn(std::string_view client, std::string email, std::string password,
                    std::string_view cookie = {}) {
    model::LoginInput input{std::move(email), std::move(password)};
    return Serve(From(client, cookie),
                 [&](const RequestContext& ctx) { return Login(ctx, input, jwt::UnixNow()); });
  }
  // The "keyvane_device=..." pair of a login's answer.
  template <class S>
  static std::string DeviceCookie(const S& served) {
    // Cuts the attributes off at the first semicolon, which leaves a name=value pair that From can
    // send back as a Cookie header.
    for (const std::string& c : served.SetCookies()) {
      if (c.starts_with("keyvane_device=")) return c.substr(0, c.find(';'));
    }
    ADD_FAILURE() << "no device cookie";
    return "";
  }
  // A failed ASSERT leaves only this helper, not the calling test, so the checks after the call
  // still run.
  template <class R>
  static void ExpectRefused(const R& result, std::int64_t retry_after, const char* what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().message(), messages::kTooManyAttempts) << what;
    EXPECT_TRUE(result.error().IsRateLimited()) << what;
    EXPECT_EQ(result.error().retry_after_seconds(), retry_after) << what;
  }

  // Hides the settings_ that AccountTest's own methods write to; StartMailSink, for one, does not
  // touch this member.
  limits::Settings settings_;
  ratelimit::FakeClock clock_;
};

TEST_F(AbuseLimitsTest, GuessingMeetsAGrowingWaitThatTheRightPasswordWaitsOutToo) {
  SeedUser("jane@example.com", "right password");
  for (int i = 0; i < 5; ++i) {
    auto r = LogIn("203.0.113.5", "jane@example.com", "guess").result;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), messages::kInvalidPassword) << i;
  }
  // The search below starts at this offset, so only what the refused login writes is looked at and
  // not the log of the five guesses.
  const std::size_t log_before = Log().size();
  ExpectRefused(LogIn("203.0.113.5", "jane@example.com", "right password").result, 30,
                "right password, waiting");
  EXPECT_EQ(Log().find("Compare password error:", log_before), std::string::npos) << "no password check ran";
  EXPECT_EQ(session::SessionStoreObj.in_memory_store->Size(), 0u);

  // Another client of the account is not held up.
  EXPECT_TRUE(LogIn("198.51.100.7", "jane@example.com", "right password").result);

  // 29 of the 30 seconds are gone, so the refusal must name the one that is left.
  clock_.AdvanceSeconds(29);
  ExpectRefused(LogIn("203.0.113.5", "jane@example.com", "right password").result, 1, "one second left");
  clock_.AdvanceSeconds(1);
  EXPECT_FALSE(LogIn("203.0.113.5", "jane@example.com", "guess").result);  // the sixth failure: 60 s
  ExpectRefused(LogIn("203.0.113.5", "jane@example.com", "right password").result, 60, "doubled");
  clock_.AdvanceSeconds(60);
  auto in = LogIn("203.0.113.5", "jane@example.com", "right password");
  ASSERT_TRUE(in.result) << in.result.error().message();

  // The success cleared this client's run: four more failures cost no wait.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(LogIn("203.0.113.5", "jane@example.com", "guess").result);
  // The loop above would also pass if its logins were refused for waiting. This success is what
  // shows that no wait is running and that the earlier six failures no longer count.
  EXPECT_TRUE(LogIn("203.0.113.5", "jane@example.com", "right password").result);
}

// Failures are counted for a client and an address together: ten attempts alternate between two
// addresses, five each, and each then waits the first 30 s. The capitals show that letter case
// does not give an address a second count.
TEST_F(AbuseLimitsTest, AnUnknownAddressAnswersLikeAKnownOne) {
  SeedUser("jane@example.com", "right password");
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(LogIn("203.0.113.5", "jane@example.com", "guess").result);
    EXPECT_FALSE(LogIn("203.0.113.5", "nobody@example.com", "guess").result);
  }
  auto known = LogIn("203.0.113.5", "jane@example.com", "guess").result;
  auto unknown = LogIn("203.0.113.5", "NOBODY@example.com", "guess").result;
  ExpectRefused(known, 30, "known");
  ExpectRefused(unknown, 30, "unknown, in capitals");
}

TEST_F(AbuseLimitsTest, ManyClientsFailingLockTheAccountForEveryone) {
  settings_.login.group_max_failures = 6;
  Apply();
  SeedUser("jane@example.com", "right password");
  // Seven clients fail once each, far below the five that make a single client wait, so the
  // refusal that follows can only come from the account's own count. Its 900 s equal max_wait_ms.
  for (int i = 0; i < 7; ++i) {
    EXPECT_FALSE(LogIn("203.0.113." + std::to_string(i), "jane@example.com", "guess").result) << i;
  }
  ExpectRefused(LogIn("198.51.100.7", "jane@example.com", "right password").result, 900, "a fresh client");
  // The same client gets an ordinary answer for another address, so the lock belongs to the
  // account and not to the client.
  EXPECT_TRUE(LogIn("198.51.100.7", "other@example.com", "x").result.error().message() ==
              messages::kUserNotFound);
  clock_.AdvanceSeconds(900);
  EXPECT_TRUE(LogIn("198.51.100.7", "jane@example.com", "right password").result);
}

// Counts of accounts live apart from the clients': a flood of made-up clients and accounts fills
// its tables and is then refused, and the account it meant to unlock stays locked.
TEST_F(AbuseLimitsTest, AFloodOfMadeUpClientsNeitherClearsALockNorGetsThrough) {
  settings_.login.group_max_failures = 6;
  // The seven failures on jane's account take 14 of these 30 entries, at two for each attempt. The
  // 16 left are room for eight of the forty made-up logins, and the other 32 are refused.
  settings_.client_entries = 30;
  settings_.account_entries = 10;
  Apply();
  SeedUser("jane@example.com", "right password");
  for (int i = 0; i < 7; ++i)
    EXPECT_FALSE(LogIn("203.0.113." + std::to_string(i), "jane@example.com", "guess").result);
  int ran = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    auto r =
        LogIn("198.51.100." + std::to_string(i), "nobody" + std::to_string(i) + "@example.com", "x").result;
    ASSERT_FALSE(r);
    if (r.error().IsRateLimited()) {
      ++refused;
      EXPECT_EQ(r.error().retry_after_seconds(), 1) << "until the first bucket empties";
    } else {
      EXPECT_EQ(r.error().message(), messages::kUserNotFound);
      EXPECT_EQ(refused, 0) << "a full table lets nothing through";
      ++ran;
    }
  }
  EXPECT_EQ(ran, 8) << "the room left in the client table (two entries per attempt)";
  EXPECT_EQ(refused, 32);
  // This client already has its entries from the first loop, so the full table is not what stops
  // it. The clock has not moved, so the whole 900 s remain.
  ExpectRefused(LogIn("203.0.113.0", "jane@example.com", "right password").result, 900, "still locked");
}

// A browser that signed in before keeps its own budget while others' guesses lock the account.
TEST_F(AbuseLimitsTest, ADeviceThatSignedInBeforeHasItsOwnBudget) {
  settings_.login.group_max_failures = 6;
  Apply();
  SeedUser("jane@example.com", "right password");
  SeedUser("john@example.com", "his password");
  // Both cookies come from successful logins made before the account is locked. John's is genuine
  // but belongs to another account.
  const std::string device = DeviceCookie(LogIn("198.51.100.7", "jane@example.com", "right password"));
  const std::string johns = DeviceCookie(LogIn("198.51.100.8", "john@example.com", "his password"));
  for (int i = 0; i < 7; ++i)
    EXPECT_FALSE(LogIn("203.0.113." + std::to_string(i), "jane@example.com", "guess").result);
  ExpectRefused(LogIn("198.51.100.7", "jane@example.com", "right password").result, 900, "no cookie");
  ExpectRefused(LogIn("198.51.100.7", "jane@example.com", "right password", johns).result, 900,
                "another account's cookie");
  std::string forged = device;
  // Picks whichever of two letters differs from the last character, so the cookie keeps its length
  // and is certain to have changed.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  ExpectRefused(LogIn("198.51.100.7", "jane@example.com", "right password", forged).result, 900, "forged");
  // The address is new to the account, yet the login passes the lock: the budget goes with the
  // cookie and not with the client's address.
  auto in = LogIn("192.0.2.50", "jane@example.com", "right password", device);
  ASSERT_TRUE(in.result) << in.result.error().message();
  const std::string renewed = DeviceCookie(in);
  EXPECT_NE(renewed, device);

  // The device's own run: five failures, then it waits like any client, and adds nothing to the account's count.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(LogIn("192.0.2.50", "jane@example.com", "guess", renewed).result);
  ExpectRefused(LogIn("192.0.2.50", "jane@example.com", "right password", renewed).result, 30,
                "device waits");
  // The wait is tied to the renewed cookie. The first one, sent from an address not used before,
  // still has an unspent budget.
  EXPECT_TRUE(LogIn("192.0.2.51", "jane@example.com", "right password", device).result)
      << "the older cookie too";
  clock_.AdvanceSeconds(900);
  EXPECT_TRUE(LogIn("203.0.113.9", "jane@example.com", "right password").result) << "the lock ends as before";
}

TEST_F(AbuseLimitsTest, IPv6ClientsCountByTheirNetwork) {
  const db::User jane = SeedUser("jane@example.com", "right password");
  // Five addresses with one failure each add up to one client's five, because they share the first
  // 64 bits. The next address differs only after those bits and has to wait; 2001:db8:1:3::1
  // differs within them and does not.
  for (int i = 1; i <= 5; ++i)
    EXPECT_FALSE(LogIn("2001:db8:1:2::" + std::to_string(i), "jane@example.com", "guess").result);
  ExpectRefused(LogIn("2001:db8:1:2:ffff::1", "jane@example.com", "right password").result, 30, "same /64");
  EXPECT_TRUE(LogIn("2001:db8:1:3::1", "jane@example.com", "right password").result) << "the next /64";
  auto sessions = session::ListSessions(std::to_string(jane.ID), jwt::UnixNow());
  ASSERT_TRUE(sessions && sessions->size() == 1);
  EXPECT_EQ((*sessions)[0].client_address, "2001:db8:1:3::1") << "a session records the whole address";
  // Apply() also empties the counts, so the loop below starts from zero. At 128 bits the addresses
  // ::1 to ::5 have one failure each and ::6 has none.
  settings_.ipv6_prefix = 128;
  Apply();
  for (int i = 1; i <= 5; ++i)
    EXPECT_FALSE(LogIn("2001:db8:1:2::" + std::to_string(i), "jane@example.com", "guess").result);
  EXPECT_TRUE(LogIn("2001:db8:1:2::6", "jane@example.com", "right password").result)
      << "each address its own";
}

TEST_F(AbuseLimitsTest, WrongAdminSecretsCountAsFailedAttempts) {
  // An empty secret leaves the header out altogether.
  auto users = [&](std::string_view client, std::string_view secret) {
    http::Request r = From(client);
    if (!secret.empty()) r.headers.Add("x-keyvane-admin-secret", secret);
    return Serve(std::move(r), [](const RequestContext& ctx) { return Users(ctx); }).result;
  };
  // Twenty is more than the ten wrong secrets that bring a refusal below, so a cost for right ones
  // would show up within this loop.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(users("203.0.113.5", testing::kAdminSecret)) << "right ones cost nothing";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(users("203.0.113.5", "").error().message(), messages::kUnauthorized) << "no header: no guess";
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(users("203.0.113.5", "guess").error().message(), messages::kUnauthorized);
  // One attempt comes free after 6 s, which fits a rate of ten a minute: 60 / 10 = 6. The right
  // secret is refused as well, since nothing is compared during the wait.
  ExpectRefused(users("203.0.113.5", testing::kAdminSecret), 6, "the right one, after ten wrong");
  EXPECT_TRUE(users("198.51.100.7", testing::kAdminSecret)) << "another client";
  clock_.AdvanceSeconds(6);
  EXPECT_TRUE(users("203.0.113.5", testing::kAdminSecret));
}

TEST_F(AbuseLimitsTest, TheOldPasswordOfUpdateProfileSharesTheLoginRule) {
  const db::User jane = SeedUser("jane@example.com", "right password");
  // Three failed logins here and two wrong old passwords below make the five failures that start
  // the 30 s wait, which then holds for both operations.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(LogIn("203.0.113.5", "jane@example.com", "guess").result);
  // Opens the session through the fixture, because a successful Login from this client would clear
  // the three failures just counted.
  const std::string token = AccountTest::LogIn(jane);
  auto change = [&](std::string old_password) {
    model::UpdateProfileInput input;
    input.old_password = std::move(old_password);
    input.new_password = input.confirm_new_password = "new password";
    http::Request r = WithBearer(token);
    // Has to be the address used for the logins, or the two kinds of failure would be counted for
    // different clients.
    r.remote_address = "203.0.113.5";
    return Serve(std::move(r),
                 [&](const RequestContext& ctx) { return UpdateProfile(ctx, input, jwt::UnixNow()); })
        .result;
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(change("guess").error().message(), messages::kIncorrectOldPassword);
  ExpectRefused(change("right password"), 30, "old password while waiting");
  ExpectRefused(LogIn("203.0.113.5", "jane@example.com", "right password").result, 30, "login while waiting");
  EXPECT_TRUE(passwords::ComparePassword(Stored("jane@example.com").Password, "right password"))
      << "unchanged";
}

TEST_F(AbuseLimitsTest, PasswordOperationsPerClient) {
  // Three operations in 60 s, so one comes back every 60 / 3 = 20 s, the wait expected below.
  // Successful logins and a reset with an unknown token use them up alike.
  settings_.password = {3, 60'000};
  Apply();
  SeedUser("jane@example.com", "pw");
  EXPECT_TRUE(LogIn("203.0.113.5", "jane@example.com", "pw").result);
  EXPECT_TRUE(LogIn("203.0.113.5", "jane@example.com", "pw").result);
  model::ResetPassowrdInput reset{"no-such-token", "a", "a"};
  auto r = Serve(From("203.0.113.5"),
                 [&](const RequestContext& ctx) { return ResetPassword(ctx, reset, jwt::UnixNow()); });
  EXPECT_EQ(r.result.error().message(), messages::kInvalidToken);
  ExpectRefused(LogIn("203.0.113.5", "jane@example.com", "pw").result, 20, "fourth in a minute");
  EXPECT_TRUE(LogIn("203.0.113.6", "jane@example.com", "pw").result) << "another client";
}

TEST_F(AbuseLimitsTest, TheFourthMailToOneAddressIsRefusedAndNotSent) {
  StartMailSink();
  SeedUser("jane@example.com", "pw");
  auto forgot = [&](std::string_view client) {
    // Written with a capital J, while the lookups and the resend below use lower case: both
    // spellings must reach the same record and the same count.
    model::ForgotPasswordInput input{"Jane@example.com"};
    return Serve(From(client),
                 [&](const RequestContext& ctx) { return ForgotPassword(ctx, input, jwt::UnixNow()); })
        .result;
  };
  // Each request comes from a different client, so the later refusal is due to the recipient's
  // count and not to a client's.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(forgot("203.0.113." + std::to_string(i))) << i;
  // The token left by the third request. A refused request must not replace it, or the link
  // already mailed would no longer match the stored record.
  const std::string token = db::Mgr->GetVerificationByEmail("jane@example.com")->Token;
  ExpectRefused(forgot("198.51.100.7"), 300, "fourth to one recipient, from a fresh client");
  model::ResendVerifyEmailInput resend{"jane@example.com"};
  ExpectRefused(
      Serve(From("198.51.100.8"),
            [&](const RequestContext& ctx) { return ResendVerifyEmail(ctx, resend, jwt::UnixNow()); })
          .result,
      300, "resend to the same recipient");
  EXPECT_EQ(db::Mgr->GetVerificationByEmail("jane@example.com")->Token, token) << "nothing stored";
  // Mails() waits for the background pool to go idle, so a fourth mail still on its way would be
  // counted here.
  EXPECT_EQ(Mails().size(), 3u);
  clock_.AdvanceSeconds(300);
  EXPECT_TRUE(forgot("198.51.100.7"));
}

TEST_F(AbuseLimitsTest, OffLetsEverythingThrough) {
  settings_.enabled = false;
  // A single operation a minute would refuse the second login if the limits were on. The loop
  // cannot tell a refusal from a wrong password; the final success can.
  settings_.password = {1, 60'000};
  Apply();
  SeedUser("jane@example.com", "pw");
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(LogIn("203.0.113.5", "jane@example.com", "guess").result);
  EXPECT_TRUE(LogIn("203.0.113.5", "jane@example.com", "pw").result);
}

}  // namespace
}  // namespace keyvane::resolvers
