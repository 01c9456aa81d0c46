// The second factor from enrolment to sign-in, against a real SQLite file and
// the in-memory single-use store: what each step asks, answers and refuses.
#include <gtest/gtest.h>

#include <set>

#include "base/codec.h"
#include "otp/otp.h"
#include "server/constants/messages.h"
#include "server/db/factor_store.h"
#include "server/limits/device_cookie.h"
#include "server/mfa/mfa.h"
#include "server/resolvers/account_test_support.h"
#include "server/session/single_use.h"
#include "server/tokens/verification_token.h"

namespace keyvane::resolvers {
namespace {

constexpr std::int64_t kNow = 1'750'000'005;  // 5 s into a time step
constexpr std::string_view kPassword = "right password";
const std::string kKey(40, 'm');

class MfaTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    settings_.Set(constants::MFA_ENCRYPTION_KEY, kKey);
    session::SessionStoreObj.single_use = std::make_shared<session::InMemorySingleUse>();
    user_ = SeedUser("jane@example.com", kPassword);
  }

  auto Enroll(std::optional<std::string> password, std::int64_t now = kNow) {
    model::EnrollTotpInput input{std::move(password)};
    return Serve(WithCookie(LogIn(user_, now)),
                 [&](const RequestContext& ctx) { return EnrollTotp(ctx, input, now); });
  }
  auto Confirm(std::string code, std::int64_t now = kNow) {
    model::ConfirmTotpInput input{std::move(code)};
    return Serve(WithCookie(LogIn(user_, now)),
                 [&](const RequestContext& ctx) { return ConfirmTotp(ctx, input, now); });
  }
  auto LoginAt(std::int64_t now, http::Request request = Request()) {
    model::LoginInput input{user_.Email, std::string(kPassword)};
    return Serve(std::move(request), [&](const RequestContext& ctx) { return Login(ctx, input, now); });
  }
  static auto Verify(model::VerifyMfaInput input, std::int64_t now, http::Request request = Request()) {
    return Serve(std::move(request), [&](const RequestContext& ctx) { return VerifyMfa(ctx, input, now); });
  }
  static model::VerifyMfaInput WithCode(std::string token, std::string code) {
    return {std::move(token), std::move(code), std::nullopt, std::nullopt};
  }
  // The token of a login that must answer mfaRequired.
  std::string Challenge(std::int64_t now, http::Request request = Request()) {
    auto served = LoginAt(now, std::move(request));
    EXPECT_TRUE(served.result) << served.result.error().message();
    if (!served.result) return "";
    EXPECT_EQ(served.result->mfa_required, true);
    return served.result->mfa_token.value_or("");
  }
  std::string CodeAt(std::int64_t t) const { return otp::Totp(secret_, t); }

  // Enrols and confirms the app; gives the recovery codes.
  std::vector<std::string> TurnOn() {
    auto enrolled = Enroll(std::string(kPassword));
    EXPECT_TRUE(enrolled.result) << enrolled.result.error().message();
    secret_ = *otp::Base32Decode(enrolled.result->secret);
    auto confirmed = Confirm(CodeAt(kNow));
    EXPECT_TRUE(confirmed.result) << confirmed.result.error().message();
    return confirmed.result ? confirmed.result->recovery_codes : std::vector<std::string>{};
  }

  db::User user_;
  std::string secret_;
};

// Enrolment asks for the password, and a pending app changes nothing at sign-in.
TEST_F(MfaTest, EnrolmentNeedsThePasswordAndConfirmationTheCode) {
  EXPECT_EQ(Enroll(std::nullopt).result.error().message(), messages::kPasswordRequired);
  EXPECT_EQ(Enroll("wrong").result.error().message(), messages::kInvalidPassword);
  EXPECT_EQ(Confirm("123456").result.error().message(), messages::kTotpNotEnrolled);

  auto enrolled = Enroll(std::string(kPassword));
  ASSERT_TRUE(enrolled.result) << enrolled.result.error().message();
  secret_ = *otp::Base32Decode(enrolled.result->secret);
  EXPECT_EQ(secret_.size(), 20u);
  EXPECT_EQ(enrolled.result->uri, otp::TotpUri("Keyvane", user_.Email, secret_));
  EXPECT_TRUE(enrolled.result->qr_svg.starts_with("<svg")) << enrolled.result->qr_svg.substr(0, 40);

  auto pending = LoginAt(kNow);
  ASSERT_TRUE(pending.result);
  EXPECT_EQ(pending.result->mfa_required, false);
  EXPECT_TRUE(pending.result->access_token);

  EXPECT_EQ(Confirm(CodeAt(kNow + 90)).result.error().message(), messages::kInvalidMfaCode);
  auto confirmed = Confirm(CodeAt(kNow));
  ASSERT_TRUE(confirmed.result) << confirmed.result.error().message();
  const std::vector<std::string>& codes = confirmed.result->recovery_codes;
  EXPECT_EQ(codes.size(), 10u);
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 10u);
  EXPECT_EQ(Confirm(CodeAt(kNow + 30)).result.error().message(), messages::kTotpNotEnrolled);
  EXPECT_EQ(Enroll(std::string(kPassword)).result.error().message(), messages::kTotpAlreadyEnabled);
}

// With the app on, a login signs nothing in; the code completes it once.
TEST_F(MfaTest, LoginAsksForTheCodeAndVerifyMfaSignsIn) {
  TurnOn();
  auto first = LoginAt(kNow + 30);
  ASSERT_TRUE(first.result);
  EXPECT_EQ(first.result->message, messages::kMfaRequired);
  EXPECT_EQ(first.result->mfa_required, true);
  EXPECT_FALSE(first.result->access_token);
  EXPECT_FALSE(first.result->user);
  EXPECT_TRUE(first.SetCookies().empty());
  const std::string token = first.result->mfa_token.value_or("");
  ASSERT_FALSE(token.empty());

  // The confirming code's step is used already.
  EXPECT_EQ(Verify(WithCode(token, CodeAt(kNow)), kNow + 30).result.error().message(),
            messages::kInvalidMfaCode);
  auto done = Verify(WithCode(token, CodeAt(kNow + 30)), kNow + 30);
  ASSERT_TRUE(done.result) << done.result.error().message();
  EXPECT_EQ(done.result->message, messages::kLoggedIn);
  EXPECT_EQ(done.result->mfa_required, false);
  EXPECT_TRUE(done.result->access_token);
  EXPECT_EQ(done.result->user->has_mfa, true);
  ASSERT_FALSE(done.SetCookies().empty());
  EXPECT_TRUE(done.SetCookies()[0].starts_with("keyvane=" + *done.result->access_token));

  // The challenge is gone, and the code cannot open another one.
  EXPECT_EQ(Verify(WithCode(token, CodeAt(kNow + 60)), kNow + 60).result.error().message(),
            messages::kInvalidMfaToken);
  EXPECT_EQ(Verify(WithCode(Challenge(kNow + 31), CodeAt(kNow + 30)), kNow + 31).result.error().message(),
            messages::kInvalidMfaCode);
}

// A mailed link that proves the address (a change of address of an account
// with an app) is a first factor too: it verifies, and the code signs in.
TEST_F(MfaTest, TheMailedLinkVerifiesAndAsksForTheCode) {
  TurnOn();
  const std::int64_t now = kNow + 1200;
  auto token = tokens::CreateVerificationToken(user_.Email, "update_email", testing::kHost, now);
  ASSERT_TRUE(token);
  db::VerificationRequest request;
  request.Email = user_.Email;
  request.Token = *token;
  request.Identifier = "update_email";
  request.ExpiresAt = now + 1800;
  ASSERT_TRUE(db::Mgr->AddVerification(request));
  model::VerifyEmailInput input{*token};
  auto served = Serve(Request(), [&](const RequestContext& ctx) { return VerifyEmail(ctx, input, now); });
  ASSERT_TRUE(served.result) << served.result.error().message();
  EXPECT_EQ(served.result->mfa_required, true);
  EXPECT_FALSE(served.result->access_token);
  EXPECT_TRUE(served.SetCookies().empty());
  EXPECT_EQ(db::Mgr->GetVerificationByToken(*token).error().message(), messages::kRecordNotFound);
  auto done = Verify(WithCode(*served.result->mfa_token, CodeAt(now)), now);
  ASSERT_TRUE(done.result) << done.result.error().message();
  EXPECT_EQ(done.result->message, messages::kEmailVerified);
}

// One step either side passes, two do not; the proofs are one at a time.
TEST_F(MfaTest, CodesOfTheNeighbouringStepsOnly) {
  TurnOn();
  struct Case {
    int steps;
    bool accepted;
  } cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
  std::int64_t now = kNow;
  for (const Case& c : cases) {
    now += 1000;  // every case far past the steps the ones before used
    const std::string token = Challenge(now);
    auto served = Verify(WithCode(token, CodeAt(now + 30 * c.steps)), now);
    EXPECT_EQ(static_cast<bool>(served.result), c.accepted) << c.steps;
  }
  const std::string token = Challenge(now + 1000);
  for (model::VerifyMfaInput input : {model::VerifyMfaInput{token, std::nullopt, std::nullopt, std::nullopt},
                                      model::VerifyMfaInput{token, "123456", "abcde-fghij", std::nullopt}}) {
    EXPECT_EQ(Verify(input, now + 1000).result.error().message(), messages::kMfaOneProof);
  }
  // An assertion that is no answer to a sign-in challenge of the user is a wrong proof.
  EXPECT_EQ(Verify({token, std::nullopt, std::nullopt, "{}"}, now + 1000).result.error().message(),
            messages::kInvalidMfaCode);
}

// A recovery code stands in for the app once, typed in any case.
TEST_F(MfaTest, ARecoveryCodeWorksOnce) {
  StartMailSink();
  const std::vector<std::string> codes = TurnOn();
  ASSERT_EQ(codes.size(), 10u);
  std::string typed = codes[3];
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string token = Challenge(kNow + 60);
  auto done = Verify({token, std::nullopt, " " + typed + " ", std::nullopt}, kNow + 60);
  ASSERT_TRUE(done.result) << done.result.error().message();
  EXPECT_TRUE(done.result->access_token);
  EXPECT_EQ(Verify({Challenge(kNow + 61), std::nullopt, codes[3], std::nullopt}, kNow + 61)
                .result.error()
                .message(),
            messages::kInvalidMfaCode);
  EXPECT_EQ(*db::FactorStore(*db::Mgr).RecoveryCodesLeft(user_.ID), 9);
  // The enabling and the use of a code are each told to the user.
  std::vector<std::string> subjects;
  for (const auto& mail : Mails()) {
    for (const auto& [name, value] : mail.headers) {
      if (name == "Subject") subjects.push_back(value);
    }
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{std::string(messages::kTotpEnabledMailSubject),
                                                std::string(messages::kRecoveryCodeUsedMailSubject)}));
}

// Five wrong proofs spend the attempt: then even the right code gets the limits' answer.
TEST_F(MfaTest, FiveWrongCodesEndTheAttempt) {
  TurnOn();
  const std::int64_t now = kNow + 300;
  const std::string token = Challenge(now);
  for (int i = 0; i < mfa::kMaxFailures; ++i) {
    EXPECT_EQ(Verify(WithCode(token, "000000"), now).result.error().message(), messages::kInvalidMfaCode)
        << i;
  }
  base::Error refused = Verify(WithCode(token, CodeAt(now)), now).result.error();
  EXPECT_EQ(refused.message(), messages::kTooManyAttempts);
  EXPECT_TRUE(refused.IsRateLimited());
  EXPECT_EQ(refused.retry_after_seconds(), mfa::kChallengeLifetimeSeconds);
  // A new attempt starts with a budget of its own.
  EXPECT_TRUE(Verify(WithCode(Challenge(now), CodeAt(now)), now).result);
}

// A challenge given to a browser with a device cookie is that browser's only;
// an expired one is nobody's.
TEST_F(MfaTest, TheChallengeIsBoundToTheDeviceAndExpires) {
  TurnOn();
  const std::int64_t now = kNow + 600;
  http::Request device = Request();
  device.headers.Add(
      "Cookie", std::string(limits::kDeviceCookie) + "=" + limits::NewDeviceCookieValue(user_.Email, now));
  const std::string token = Challenge(now, device);
  EXPECT_EQ(Verify(WithCode(token, CodeAt(now)), now).result.error().message(), messages::kInvalidMfaToken);
  EXPECT_TRUE(Verify(WithCode(token, CodeAt(now)), now, device).result);

  const std::string late = Challenge(now + 60);
  EXPECT_EQ(Verify(WithCode(late, CodeAt(now + 60 + 300)), now + 60 + 300).result.error().message(),
            messages::kInvalidMfaToken);
}

// Removing the app needs the password or a code; then login is as before.
TEST_F(MfaTest, DisableTotp) {
  TurnOn();
  const std::int64_t now = kNow + 900;
  auto disable = [&](std::optional<std::string> password, std::optional<std::string> code) {
    model::DisableTotpInput input{std::move(password), std::move(code)};
    return Serve(WithCookie(LogIn(user_, now)),
                 [&](const RequestContext& ctx) { return DisableTotp(ctx, input, now); });
  };
  EXPECT_EQ(disable(std::nullopt, std::nullopt).result.error().message(), messages::kPasswordOrCodeRequired);
  EXPECT_EQ(disable("wrong", std::nullopt).result.error().message(), messages::kInvalidPassword);
  EXPECT_EQ(disable(std::nullopt, "000000").result.error().message(), messages::kInvalidMfaCode);
  auto removed = disable(std::nullopt, CodeAt(now));
  ASSERT_TRUE(removed.result) << removed.result.error().message();
  EXPECT_EQ(removed.result->message, messages::kTotpDisabled);
  EXPECT_EQ(disable(std::string(kPassword), std::nullopt).result.error().message(),
            messages::kTotpNotEnabled);
  auto login = LoginAt(now);
  ASSERT_TRUE(login.result);
  EXPECT_EQ(login.result->mfa_required, false);
  EXPECT_EQ(login.result->user->has_mfa, false);
}

// The administrator's reset removes the factors and ends the sessions.
TEST_F(MfaTest, AdminResetMfa) {
  TurnOn();
  const std::string session = LogIn(user_, kNow);
  auto reset = [&](http::Request request, std::string id) {
    model::AdminResetMfaInput input{std::move(id)};
    return Serve(std::move(request),
                 [&](const RequestContext& ctx) { return AdminResetMfa(ctx, input, kNow); });
  };
  EXPECT_FALSE(reset(Request(), std::to_string(user_.ID)).result);
  EXPECT_EQ(reset(AsAdmin(), "1x").result.error().message(), messages::kInvalidUserId);
  EXPECT_EQ(reset(AsAdmin(), "99999999999999999999").result.error().message(), messages::kInvalidUserId);
  EXPECT_EQ(reset(AsAdmin(), "4242").result.error().message(), messages::kNoSuchUser);
  auto done = reset(AsAdmin(), std::to_string(user_.ID));
  ASSERT_TRUE(done.result) << done.result.error().message();
  EXPECT_EQ(*mfa::HasSecondFactor(user_.ID), false);
  auto profile = Serve(WithCookie(session), [](const RequestContext& ctx) { return Profile(ctx, kNow); });
  EXPECT_FALSE(profile.result);
  EXPECT_EQ(LoginAt(kNow).result->mfa_required, false);
}

// The secret is stored sealed under the key; without the key the server does
// not start on such a database, and under another key no code passes.
TEST_F(MfaTest, SecretsAreSealedUnderTheKey) {
  TurnOn();
  const std::string stored = db::FactorStore(*db::Mgr).GetTotp(user_.ID)->value().Secret;
  EXPECT_EQ(stored.find(otp::Base32Encode(secret_)), std::string::npos);
  EXPECT_TRUE(stored.starts_with("v1.")) << stored;

  settings_.Set(constants::MFA_ENCRYPTION_KEY, std::string(40, 'o'));
  EXPECT_TRUE(mfa::CheckTotpCode(user_.ID, CodeAt(kNow + 30), kNow + 30).error().IsInternal());
  settings_.Set(constants::MFA_ENCRYPTION_KEY, "");
  EXPECT_EQ(mfa::InitFactors(*db::Mgr).error().message(), messages::kMfaKeyMissing);
  ASSERT_TRUE(db::FactorStore(*db::Mgr).DeleteFactors(user_.ID));
  EXPECT_TRUE(mfa::InitFactors(*db::Mgr));
  EXPECT_EQ(Enroll(std::string(kPassword)).result.error().message(), messages::kMfaKeyMissing);
}

}  // namespace
}  // namespace keyvane::resolvers
