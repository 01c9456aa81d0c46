/*
 * Sends sign-ups through Signup and compares the answer with what is left behind: user rows,
 * verification requests, sessions, cookies, mails and log lines. The fixture turns verification by
 * mail on, and tests of the immediate sign-in switch it off themselves. Failures are brought about
 * by flags of a faulty database manager, by a session store that cannot be reached, or by a
 * signing method that does not fit the key. Much of what is checked is order: what Signup must
 * have refused, signed or saved before its next step.
 */
#include <gtest/gtest.h>

#include <regex>

#include "redis/client.h"
#include "redis/options.h"
#include "redis/testing/redis_server.h"
#include "server/constants/messages.h"
#include "server/resolvers/account_test_support.h"
#include "server/resolvers/email_verification.h"
#include "server/session/session.h"
#include "server/tokens/auth_token.h"
#include "mailaddr/mailaddr.h"
#include "server/tokens/verification_token.h"

namespace keyvane::resolvers {
namespace {

using namespace std::literals;

// Pinned so that lifetimes can be compared exactly: a verification token made now ends at kNow +
// 1800, an access token at kNow + 3600.
constexpr std::int64_t kNow = 1'750'000'000;

class SignupTest : public testing::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // Signup reads any text but "true" as verification on. Setting it here, after the base set-up,
    // gives the tests a known start; a later Set in a test overrides it.
    settings_.Set(constants::DISABLE_EMAIL_VERICATION, "false");
  }

  // Fills password and confirmation alike and leaves the names and the image absent. The default
  // password has 9 characters, one more than the minimum of 8.
  static model::SignUpInput Input(std::string email, std::string password = "s3cret pw") {
    model::SignUpInput input;
    input.email = std::move(email);
    input.password = password;
    input.confirm_password = password;
    return input;
  }
  // The lambda holds its arguments by reference, which is fine because Serve has run it by the
  // time it returns the result.
  static auto SignUp(const model::SignUpInput& input, std::int64_t now = kNow) {
    return Serve(Request(), [&](const RequestContext& ctx) { return Signup(ctx, input, now); });
  }
  // ASSERT macros work only in functions that return void, so a failed read is recorded by EXPECT
  // and answered with an empty list instead of reading a value that is not there.
  static std::vector<db::VerificationRequest> Requests() {
    auto all = db::Mgr->GetVerificationRequests();
    EXPECT_TRUE(all);
    return all ? *all : std::vector<db::VerificationRequest>{};
  }
  static std::vector<db::User> Users() {
    auto all = db::Mgr->GetUsers();
    EXPECT_TRUE(all);
    return all ? *all : std::vector<db::User>{};
  }
  // The target of the mail's only link.
  static std::string Link(const test_support::SinkMessage& mail) {
    // The match refers into mail.body, so the captured text is copied out before returning. A
    // match has size 2 (the whole and the group); without one the size is 0 and the result is
    // empty.
    std::smatch m;
    EXPECT_TRUE(std::regex_search(mail.body, m, std::regex("href=\"([^\"]*)\""))) << mail.body;
    return m.size() > 1 ? m[1].str() : "";
  }
};

// Several inputs break more than one rule, and the expected message shows which check comes first.
// The first row has a bad address and differing passwords yet is answered by the switch; "short"
// for a verified address is answered by the account, not by the password rule.
TEST_F(SignupTest, RefusalsInCheckOrderStoreNothing) {
  StartMailSink();
  SeedUser("verified@example.com", "old pw");
  SeedUser("google@example.com", "", "google");  // provider accounts are stored verified
  // An account whose address change is pending: unverified, but no sign-up's.
  ASSERT_TRUE(db::Mgr->MarkEstablished(SeedUser("pending@example.com", "old pw", "basic_auth", 0).ID));

  // The sizes sit just outside the accepted range: 243 bytes and the 12 of "@example.com" make
  // 255. Seven "é" take 14 bytes and are still too short, so the minimum counts characters, while
  // the 73-byte password is refused for its bytes. Passwords are std::string, and the NUL row uses
  // the s suffix, because a plain literal would end at the NUL and become an acceptable password.
  struct Case {
    const char* name;
    bool basic_auth_disabled;
    std::string email;
    std::string password, confirm;
    std::string_view error;
  } cases[] = {
      {"switched off comes first", true, "not an address", "a", "b", messages::kBasicAuthDisabled},
      {"one character differs, before the address is looked at", false, "not an address", "s3cret", "s3creT",
       messages::kSignupPasswordsDiffer},
      {"confirmation longer", false, "jane@example.com", "s3cret", "s3cret ",
       messages::kSignupPasswordsDiffer},
      {"not an address", false, "jane at example.com", "pw", "pw", messages::kInvalidEmailAddress},
      {"empty", false, "", "pw", "pw", messages::kInvalidEmailAddress},
      {"two addresses", false, "jane@example.com, joe@example.com", "pw", "pw",
       messages::kInvalidEmailAddress},
      {"verified account, whatever the password", false, "Verified@Example.com", "new pw", "new pw",
       messages::kAlreadySignedUp},
      {"account from a provider sign-in", false, "google@example.com", "pw", "pw",
       messages::kAlreadySignedUp},
      {"a verified account answers so before the password rule", false, "verified@example.com", "short",
       "short", messages::kAlreadySignedUp},
      {"an address of 255 bytes", false, std::string(243, 'j') + "@example.com", "s3cret pw", "s3cret pw",
       messages::kEmailTooLong},
      {"7 characters", false, "jane@example.com", "1234567", "1234567",
       "password must be at least 8 characters"},
      {"7 characters in 14 bytes", false, "jane@example.com", "ééééééé", "ééééééé",
       "password must be at least 8 characters"},
      {"73 bytes", false, "jane@example.com", std::string(73, 'x'), std::string(73, 'x'),
       messages::kPasswordTooLong},
      {"account whose address change is pending", false, "pending@example.com", "pw", "pw",
       messages::kAlreadySignedUp},
      {"a NUL byte cannot be hashed", false, "jane@example.com", "long enough\0c"s, "long enough\0c"s,
       messages::kPasswordHasNul},
  };
  for (const Case& c : cases) {
    // Set anew in each round; otherwise the first row's switch would stay on and answer for all
    // the rows after it.
    settings_.Set(constants::DISABLE_BASIC_AUTHENTICATION, c.basic_auth_disabled ? "true" : "");
    model::SignUpInput input = Input(c.email, c.password);
    // Input copies the password into the confirmation, so rows whose two texts differ need it
    // replaced.
    input.confirm_password = c.confirm;
    auto served = SignUp(input);
    ASSERT_FALSE(served.result) << c.name;
    EXPECT_EQ(served.result.error().message(), c.error) << c.name;
    EXPECT_TRUE(served.SetCookies().empty()) << c.name;
  }
  // The three seeded rows and no more. Counting once after the loop covers all the rows, since
  // whatever one of them stored would still be there.
  EXPECT_EQ(Users().size(), 3u);
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(session::SessionStoreObj.in_memory_store->Size(), 0u);
  EXPECT_TRUE(Mails().empty());
}

TEST_F(SignupTest, WithVerificationOnStoresAnUnverifiedUserAndMailsItsLink) {
  StartMailSink();
  // Mixed case on purpose: the lower-case address expected in the row, the request, the claim and
  // the mail's recipient shows that it is converted before any of them is made.
  model::SignUpInput input = Input("Jane.Doe@EXAMPLE.com");
  input.first_name = "";  // given empty: stored empty; last name absent: also empty
  input.image = "https://img.example.com/jane.png";
  auto served = SignUp(input);
  ASSERT_TRUE(served.result) << served.result.error().message();

  const model::AuthResponse& r = *served.result;
  EXPECT_EQ(r.message, messages::kVerificationMailSent);
  // With verification on, the sign-up opens no session, so the answer has neither token nor expiry
  // and no cookie is set.
  EXPECT_FALSE(r.access_token);
  EXPECT_FALSE(r.access_token_expires_at);
  EXPECT_TRUE(served.SetCookies().empty());
  EXPECT_EQ(session::SessionStoreObj.in_memory_store->Size(), 0u);

  const db::User stored = Stored("jane.doe@example.com");
  EXPECT_EQ(stored.EmailVerifiedAt, 0);
  EXPECT_EQ(stored.SignupMethod, "basic_auth");
  EXPECT_EQ(stored.FirstName, "");
  EXPECT_EQ(stored.LastName, "");
  EXPECT_EQ(stored.Image, "https://img.example.com/jane.png");
  // The stored text is a hash, so it is checked through ComparePassword and not by equality.
  EXPECT_TRUE(passwords::ComparePassword(stored.Password, "s3cret pw"));
  ASSERT_TRUE(r.user);
  EXPECT_EQ(r.user->id, std::to_string(stored.ID));
  EXPECT_EQ(r.user->email, "jane.doe@example.com");
  EXPECT_EQ(r.user->signup_method, "basic_auth");
  EXPECT_EQ(r.user->first_name, "") << "empty text, not null";
  EXPECT_EQ(r.user->last_name, "") << "empty text, not null";
  EXPECT_EQ(r.user->email_verified_at, 0) << "0, not null";
  EXPECT_EQ(r.user->image, "https://img.example.com/jane.png");
  EXPECT_EQ(r.user->created_at, stored.CreatedAt);
  EXPECT_EQ(r.user->updated_at, stored.UpdatedAt);

  const std::vector<db::VerificationRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  const db::VerificationRequest& request = requests[0];
  EXPECT_EQ(request.Email, "jane.doe@example.com");
  EXPECT_EQ(request.Identifier, "basic_auth_signup");
  // Thirty minutes from the sign-up. The token's own "exp" below must agree, so that the stored
  // request and the token run out together.
  EXPECT_EQ(request.ExpiresAt, kNow + 1800);
  auto claims = tokens::VerifyVerificationToken(request.Token, kNow);
  ASSERT_TRUE(claims.ok()) << claims.error->message();
  EXPECT_EQ(claims.claims.email, "jane.doe@example.com");
  EXPECT_EQ(claims.claims.token_type, "basic_auth_signup");
  EXPECT_EQ(claims.claims.host, testing::kHost) << "the Host header as sent, port included";
  EXPECT_EQ(claims.claims.exp, kNow + 1800);

  const auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"jane.doe@example.com"});
  EXPECT_EQ(mails[0].Header("Subject"), messages::kVerificationMailSubject);
  // The mailed token must be the very one in the stored request, and the link must point to the
  // host that the sign-up's request named.
  EXPECT_EQ(Link(mails[0]), "https://auth.example.com:8080/verify_email?token=" + request.Token);

  // The leading blank and the closing newline pin the message to the end of a log line, whatever
  // stands before it.
  EXPECT_NE(Log().find(" User with email jane.doe@example.com not found\n"), std::string::npos) << Log();
}

TEST_F(SignupTest, NamesAndImageUpToTheirBoundsAreStoredAndLongerOnesRefused) {
  // The row that succeeds has to stay last: the refused ones check that there is no user at all.
  // Fields not under test are given as empty text, not left absent.
  struct Case {
    const char* name;
    std::size_t first, last, image;
    std::string_view error;  // empty: stored
  } cases[] = {
      {"firstName of 257 bytes", 257, 0, 0, messages::kFirstNameTooLong},
      {"lastName of 257 bytes", 0, 257, 0, messages::kLastNameTooLong},
      {"image of 2049 bytes", 0, 0, 2049, messages::kImageTooLong},
      {"each at its bound", 256, 256, 2048, ""},
  };
  for (const Case& c : cases) {
    model::SignUpInput input = Input("jane@example.com");
    input.first_name = std::string(c.first, 'f');
    input.last_name = std::string(c.last, 'l');
    input.image = std::string(c.image, 'i');
    auto served = SignUp(input);
    if (!c.error.empty()) {
      ASSERT_FALSE(served.result) << c.name;
      EXPECT_EQ(served.result.error().message(), c.error) << c.name;
      EXPECT_TRUE(Users().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(served.result) << c.name << ": " << served.result.error().message();
    const db::User stored = Stored("jane@example.com");
    // Sizes equal to the bounds show that a value at its limit is stored whole and not cut.
    EXPECT_EQ(stored.FirstName.size(), 256u);
    EXPECT_EQ(stored.LastName.size(), 256u);
    EXPECT_EQ(stored.Image.size(), 2048u);
  }
}

TEST_F(SignupTest, BlanksAroundTheAddressAreNotTrimmed) {
  // RFC 5322 allows folding white space around an address, so IsValidEmail
  // accepts it; the blanks then stay part of the stored address.
  const std::string padded = " jane@example.com ";
  ASSERT_TRUE(mailaddr::IsValidEmail(padded));
  auto served = SignUp(Input(padded));
  ASSERT_TRUE(served.result) << served.result.error().message();
  EXPECT_EQ(served.result->user->email, padded);
  EXPECT_EQ(Stored(padded).Email, padded);
  // The padded and the plain address do not meet: a lookup without the blanks finds no account.
  EXPECT_FALSE(db::Mgr->GetUserByEmail("jane@example.com"));
}

TEST_F(SignupTest, ASecondSignUpOfAnUnverifiedAddressStartsOver) {
  StartMailSink();
  model::SignUpInput first = Input("jane@example.com", "first pw");
  first.first_name = "Jane";
  first.last_name = "Doe";
  ASSERT_TRUE(SignUp(first, kNow).result);
  const db::User before = Stored("jane@example.com");
  // Taken now, because the second sign-up replaces the stored request and this token could not be
  // read from it afterwards.
  const std::string first_token = Requests().at(0).Token;

  // Capitals show that the address is matched after conversion to lower case. The last name is
  // left out, so that the "Doe" of the first call has to disappear.
  model::SignUpInput second = Input("JANE@example.com", "second pw");
  second.first_name = "Janet";
  auto served = SignUp(second, kNow + 60);
  ASSERT_TRUE(served.result) << served.result.error().message();

  const db::User after = Stored("jane@example.com");
  // The same id and creation time show that the row is written over in place, not deleted and made
  // again.
  EXPECT_EQ(after.ID, before.ID);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  EXPECT_EQ(after.FirstName, "Janet");
  EXPECT_EQ(after.LastName, "") << "the second call's names, absent ones included";
  EXPECT_TRUE(passwords::ComparePassword(after.Password, "second pw"));
  EXPECT_FALSE(passwords::ComparePassword(after.Password, "first pw"));
  EXPECT_EQ(Users().size(), 1u);

  const std::vector<db::VerificationRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].Token, first_token);
  // The lifetime counts from the second call: kNow + 60 + 1800 is kNow + 1860.
  EXPECT_EQ(requests[0].ExpiresAt, kNow + 60 + 1800);

  // Used at kNow + 61, long before its own expiry at kNow + 1800, so the first link fails because
  // its request was replaced and not because of its age.
  model::VerifyEmailInput old_link{first_token};
  auto old_try =
      Serve(Request(), [&](const RequestContext& ctx) { return VerifyEmail(ctx, old_link, kNow + 61); });
  ASSERT_FALSE(old_try.result);
  EXPECT_EQ(old_try.result.error().message(), messages::kInvalidToken);

  const auto mails = Mails();
  // Both sign-ups sent a mail; the later one must carry the token that still counts.
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(Link(mails[1]), "https://auth.example.com:8080/verify_email?token=" + requests[0].Token);
}

TEST_F(SignupTest, WithVerificationOffSignsInAtOnce) {
  StartMailSink();
  settings_.Set(constants::DISABLE_EMAIL_VERICATION, "true");
  auto served = SignUp(Input("Jane@Example.com"));
  ASSERT_TRUE(served.result) << served.result.error().message();
  const model::AuthResponse& r = *served.result;
  EXPECT_EQ(r.message, messages::kSignedUp);
  EXPECT_EQ(r.access_token_expires_at, kNow + 3600);

  const db::User stored = Stored("jane@example.com");
  const std::string id = std::to_string(stored.ID);
  // Without a mail to wait for, the account counts as verified from the moment of the sign-up.
  EXPECT_EQ(stored.EmailVerifiedAt, kNow);
  ASSERT_TRUE(r.user);
  EXPECT_EQ(r.user->email_verified_at, kNow);
  EXPECT_EQ(r.user->id, id);

  auto access = tokens::VerifyAuthToken(r.access_token.value(), kNow);
  ASSERT_TRUE(access.ok());
  EXPECT_EQ(access.claims.token_type, "access_token");
  EXPECT_EQ(access.claims.id, id);
  EXPECT_EQ(access.claims.email, "jane@example.com");
  // The id text comes from the saved row, which is why the session can be started only after the
  // save.
  auto refresh = tokens::VerifyAuthToken(session::GetToken(id), kNow);
  ASSERT_TRUE(refresh.ok()) << "the session store holds the refresh token under the id text";
  EXPECT_EQ(refresh.claims.token_type, "refresh_token");
  ASSERT_EQ(served.SetCookies().size(), 1u);
  // The cookie must hold the same access token as the answer; the semicolon in the comparison
  // makes sure that nothing follows the token in the value.
  EXPECT_TRUE(served.SetCookies()[0].starts_with("keyvane=" + *r.access_token + ";"));

  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Mails().empty());
}

TEST_F(SignupTest, OnlyTheExactTextTrueSwitchesVerificationOff) {
  int n = 0;
  // Near misses of "true": empty, capitals, a number, a trailing blank. Each gets an address of
  // its own, so no round depends on the account of the one before. An answer without an access
  // token is the sign that verification stayed on.
  for (const char* value : {"", "TRUE", "1", "true "}) {
    settings_.Set(constants::DISABLE_EMAIL_VERICATION, value);
    auto served = SignUp(Input("jane" + std::to_string(n++) + "@example.com"));
    ASSERT_TRUE(served.result) << '"' << value << '"';
    EXPECT_FALSE(served.result->access_token) << '"' << value << '"';
  }
}

// A sign-up whose session cannot be written leaves no account: the retry,
// once the store is back, signs up rather than finding the address taken.
// An unverified sign-up row it wrote over goes with it; a verified account
// stays whatever the sign-up's session does.
TEST_F(SignupTest, AFailedSessionWriteLeavesNoAccountAndTheRetrySignsUp) {
  settings_.Set(constants::DISABLE_EMAIL_VERICATION, "true");
  const db::User verified = SeedUser("verified@example.com", "old pw");
  // A row that a sign-up made and nobody verified, so it is open to be written over, unlike the
  // verified one above.
  SeedUser("pending@example.com", "old pw", "basic_auth", 0);
  auto options = redis::ParseURL("redis://127.0.0.1:" + std::to_string(redis::testing::FreePort()) + "/0");
  auto client = redis::Client::Create(*options);
  ASSERT_TRUE(client);
  // Keeps what the store pointer held, so that it can be put back for the retry.
  auto memory = session::SessionStoreObj.redis_store;
  session::SessionStoreObj.redis_store = std::make_shared<session::RedisStore>(std::move(*client));

  // The first address makes a new row and the second writes over an old one. In both cases the
  // save succeeds, SignIn fails, and UndoSignup then removes the row.
  for (const char* email : {"jane@example.com", "pending@example.com"}) {
    auto served = SignUp(Input(email));
    ASSERT_FALSE(served.result) << email;
    EXPECT_EQ(served.result.error().message(), messages::kSessionStoreUnavailable);
    EXPECT_TRUE(served.SetCookies().empty());
  }
  // Refused at the lookup, before any save or sign-in, so the undo step is not reached and the row
  // stays.
  auto taken = SignUp(Input("verified@example.com"));
  ASSERT_FALSE(taken.result);
  EXPECT_EQ(taken.result.error().message(), messages::kAlreadySignedUp);
  std::vector<db::User> users = Users();
  ASSERT_EQ(users.size(), 1u);
  // Compares the whole record, so a changed password hash or timestamp would show as well.
  EXPECT_EQ(users[0], verified);

  session::SessionStoreObj.redis_store = memory;
  auto retried = SignUp(Input("jane@example.com"));
  ASSERT_TRUE(retried.result) << retried.result.error().message();
  EXPECT_EQ(retried.result->message, messages::kSignedUp);
  EXPECT_EQ(Stored("jane@example.com").EmailVerifiedAt, kNow);
}

TEST_F(SignupTest, AFailedVerificationStoreFailsTheCallAndSendsNoMail) {
  StartMailSink();
  // The token is signed and the user saved before the request is stored, so a failure at this last
  // write leaves the row but no request. The mail is queued after all of that has succeeded, hence
  // none goes out.
  Faulty().fail_add_verification = true;
  auto served = SignUp(Input("jane@example.com"));
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), "database is locked");
  EXPECT_TRUE(Mails().empty());
  // The account stays unverified, so signing up again starts over.
  EXPECT_EQ(Stored("jane@example.com").EmailVerifiedAt, 0);
}

// A lookup that fails is no "not found", and a lookup that misses the
// account does not let the save write over it: either way the verified
// account stays as it was, with verification on and off.
TEST_F(SignupTest, TheAccountOfAnAddressSurvivesAFailedOrWrongLookup) {
  const db::User victim = SeedUser("victim@example.com", "victim pw");
  testing::FaultyManager& faulty = Faulty();
  // Both settings matter because the save is reached by two ways: directly when verification is
  // off, and from within IssueVerification when it is on.
  for (const char* verification_off : {"false", "true"}) {
    settings_.Set(constants::DISABLE_EMAIL_VERICATION, verification_off);
    faulty.fail_user_lookup = true;
    // Marks the end of the log so far. The round with hidden users does log "not found", and a
    // search from the start would meet that line in the second pass.
    const std::size_t logged = Log().size();
    auto failed = SignUp(Input("victim@example.com", "attacker pw"));
    ASSERT_FALSE(failed.result) << verification_off;
    EXPECT_EQ(failed.result.error().message(), "database statement timed out");
    EXPECT_EQ(Log().find("not found", logged), std::string::npos) << Log();
    faulty.fail_user_lookup = false;

    // Now the lookup answers "not found" although the row exists, so Signup goes on to the save.
    // SaveSignup gives back no user for a row it may not replace, and that becomes the "already
    // signed up" answer.
    faulty.hide_users = true;
    auto missed = SignUp(Input("victim@example.com", "attacker pw"));
    // Cleared before the row is read back below, so that the check sees the real account.
    faulty.hide_users = false;
    ASSERT_FALSE(missed.result) << verification_off;
    EXPECT_EQ(missed.result.error().message(), messages::kAlreadySignedUp);
    EXPECT_TRUE(missed.SetCookies().empty());
    EXPECT_EQ(Stored("victim@example.com"), victim) << verification_off;
  }
  // With verification on, a refused save must also keep the request from being stored.
  EXPECT_TRUE(Requests().empty());
}

TEST_F(SignupTest, ATokenThatCannotBeSignedStoresNothing) {
  StartMailSink();
  // The failure comes while the verification token is being made, which is before the save runs,
  // so neither a user nor a request may exist afterwards.
  settings_.Set(constants::JWT_TYPE, "PS256");  // not a method for a shared secret
  auto served = SignUp(Input("jane@example.com"));
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), "key is of invalid type");
  EXPECT_NE(Log().find(" Error generating token key is of invalid type\n"), std::string::npos) << Log();
  EXPECT_TRUE(Users().empty());
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Mails().empty());
}

}  // namespace
}  // namespace keyvane::resolvers
