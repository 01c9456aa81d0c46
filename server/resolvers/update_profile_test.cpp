/*
 * Runs UpdateProfile through served requests and checks both the answer and what is left behind:
 * the stored record, the session, the verification requests, the cookies and the mails. The
 * fixture seeds one account and logs it in. Given builds an input, Update serves it with the
 * current time, and Stored, Live and Requests read the state back from the shared database and
 * session store. Refusal tests compare the whole record with the seeded copy, so a partial write
 * shows up. The mail sink, the injected faults and a replaced session store have to be in place
 * before the Update call they are meant to affect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "jwt/jwt.h"
#include "redis/client.h"
#include "redis/options.h"
#include "redis/testing/redis_server.h"
#include "server/constants/messages.h"
#include "server/resolvers/account_test_support.h"
#include "server/passwords/hash_password.h"
#include "server/tokens/verification_token.h"

namespace keyvane::resolvers {
namespace {

using namespace std::literals;

// The answer to an email change: both texts, one after the other.
const std::string kEmailChanged =
    std::string(messages::kProfileUpdated) + std::string(messages::kEmailChangeMailSent);
// Compared as a whole string, so the order of the attributes counts too. Max-Age=0 makes the
// browser drop the cookie, which works if Path and Domain are those the cookie was set with.
constexpr std::string_view kDeletingCookie =
    "keyvane=; Path=/; Domain=auth.example.com; Max-Age=0; HttpOnly; SameSite=None";

// An input with the named fields given (also as empty text) and the others absent.
model::UpdateProfileInput Given(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  // All fields start out absent; naming one with empty text makes it present but empty, and the
  // resolver treats the two differently.
  model::UpdateProfileInput input;
  for (const auto& [name, value] : fields) {
    // The last branch has no test of the name: "email" lands there, and so does any name that
    // matches none of the six above. Spell the names exactly, or the value ends up as the address.
    std::optional<std::string>* field = name == "oldPassword"          ? &input.old_password
                                        : name == "newPassword"        ? &input.new_password
                                        : name == "confirmNewPassword" ? &input.confirm_new_password
                                        : name == "firstName"          ? &input.first_name
                                        : name == "lastName"           ? &input.last_name
                                        : name == "image"              ? &input.image
                                                                       : &input.email;
    *field = value;
  }
  return input;
}

class UpdateProfileTest : public testing::AccountTest {
 protected:
  // The order matters: the base fixture comes first, then the record, then the login, which needs
  // the ID the record was given.
  void SetUp() override {
    AccountTest::SetUp();
    jane_ = SeedUser("jane@example.com", "old password", "basic_auth,google");
    // Sessions are looked up by the ID as decimal text, so it is kept in that form for Live and
    // for the token subjects.
    id_ = std::to_string(jane_.ID);
    token_ = LogIn(jane_);
  }

  // Takes a finished request, for tests that need another token or none. The input is captured by
  // reference, which holds because the handler has run by the time Serve returns its result.
  static auto Update(http::Request request, model::UpdateProfileInput input) {
    return Serve(std::move(request),
                 [&](const RequestContext& ctx) { return UpdateProfile(ctx, input, jwt::UnixNow()); });
  }
  // The usual case: the request carries the cookie of the session opened in SetUp.
  auto Update(model::UpdateProfileInput input) { return Update(WithCookie(token_), std::move(input)); }

  static std::vector<db::VerificationRequest> Requests() { return *db::Mgr->GetVerificationRequests(); }

  // The stored record but for the fields an update sets anew.
  static db::User WithoutUpdateTime(db::User user) {
    // The update time depends on the clock, so it is zeroed on both sides of a comparison; all
    // other fields still have to match.
    user.UpdatedAt = 0;
    return user;
  }

  // Whether the session of `token` is live.
  bool Live(const std::string& token) const {
    // A store error and a missing session both come out as false here, so a false answer alone
    // does not tell which of the two happened.
    return session::UseSession(id_, SidOf(token), jwt::UnixNow()).value_or(std::nullopt).has_value();
  }

  // The record as seeded. It is not refreshed after an update, which is what lets tests use it as
  // the "before" state.
  db::User jane_;
  std::string id_;
  std::string token_;
};

TEST_F(UpdateProfileTest, RefusalsBeforeAnyChange) {
  db::User ghost;
  ghost.ID = 999;
  ghost.Email = "ghost@example.com";
  LogIn(ghost);  // a live session for an id whose record does not exist
  // Names the real user, who has a live session, so the token's type is the one thing wrong with
  // it.
  auto refresh = tokens::CreateAuthToken({jane_.Email, id_}, enums::TokenType::kRefreshToken);
  // Issued 3660 seconds ago and expected to have expired 60 seconds ago, which means a lifetime of
  // 3600 seconds. The pattern 1m[01]s leaves room for the clock to tick once between here and the
  // check.
  auto expired =
      tokens::CreateAuthToken({jane_.Email, id_}, enums::TokenType::kAccessToken, jwt::UnixNow() - 3660);
  // A well-formed access token, but nobody logged in under the ID 12345, so the refusal has to
  // come from the session lookup.
  auto no_session = tokens::CreateAuthToken({jane_.Email, "12345"}, enums::TokenType::kAccessToken);
  // A valid change by itself, so the cases that use it can fail on the caller alone.
  const model::UpdateProfileInput name = Given({{"firstName", "Janet"}});
  struct Case {
    const char* name;
    http::Request request;
    model::UpdateProfileInput input;
    std::string_view error;  // a regular expression
  } cases[] = {
      {"no token", Request(), name, messages::kUnauthorized},
      {"not a token", WithBearer("garbage"), name, "token contains an invalid number of segments"},
      {"expired a minute ago", WithCookie(expired->token), name, "token is expired by 1m[01]s"},
      {"a refresh token", WithCookie(refresh->token), name, messages::kUnauthorized},
      {"no session under the id", WithBearer(no_session->token), name, messages::kUnauthorized},
      {"only the new password", WithCookie(token_),
       Given({{"newPassword", "pw"}, {"confirmNewPassword", "pw"}}), messages::kNothingToUpdate},
      {"nothing at all", WithCookie(token_), {}, messages::kNothingToUpdate},
      {"no record for the token's address", WithCookie(LogIn(ghost)), name, messages::kRecordNotFound},
  };
  // Not const, because the request is moved out of the case.
  for (Case& c : cases) {
    auto served = Update(std::move(c.request), c.input);
    // ASSERT rather than EXPECT: the next line reads the error, which exists only if the call
    // failed.
    ASSERT_FALSE(served.result) << c.name;
    // MatchesRegex has to match the entire message. The fixed messages are read as patterns as
    // well, so a special character in one of them would need escaping.
    EXPECT_THAT(served.result.error().message(), ::testing::MatchesRegex(std::string(c.error))) << c.name;
    EXPECT_TRUE(served.SetCookies().empty()) << c.name;
  }
  // The update time is compared as well, so even a write that changed no other field would be
  // noticed.
  EXPECT_EQ(Stored("jane@example.com"), jane_);
  EXPECT_TRUE(Live(token_));
}

TEST_F(UpdateProfileTest, GivenFieldsReplaceTheStoredOnesAndAnEmptyNameClears) {
  auto served =
      Update(Given({{"firstName", ""}, {"lastName", "Doe"}, {"image", "https://img.example.com/new.png"}}));
  ASSERT_TRUE(served.result) << served.result.error().message();
  EXPECT_EQ(served.result->message, messages::kProfileUpdated);
  EXPECT_TRUE(served.SetCookies().empty());

  // Built from the seeded record, so the fields not sent, such as the address and the password
  // hash, are checked to have stayed.
  db::User expected = jane_;
  expected.FirstName = "";
  expected.LastName = "Doe";
  expected.Image = "https://img.example.com/new.png";
  EXPECT_EQ(WithoutUpdateTime(Stored("jane@example.com")), WithoutUpdateTime(expected));
  EXPECT_TRUE(Live(token_));
}

TEST_F(UpdateProfileTest, AFailedPasswordChangeChangesNothingElse) {
  // The one-letter password "n" is too short as well, yet its cases expect other answers: the old
  // password, the confirmation's presence and its match are judged before the length. The s suffix
  // keeps the NUL inside the text; without it the string would end after "long enough", 11
  // characters, and pass as a valid password. The long address has 243 + 12 = 255 characters.
  struct Case {
    const char* name;
    model::UpdateProfileInput input;
    std::string_view error;
  } cases[] = {
      {"wrong old password",
       Given({{"oldPassword", "wrong"}, {"newPassword", "n"}, {"confirmNewPassword", "n"}}),
       messages::kIncorrectOldPassword},
      {"empty old password", Given({{"oldPassword", ""}, {"newPassword", "n"}, {"confirmNewPassword", "n"}}),
       messages::kIncorrectOldPassword},
      {"no new password", Given({{"oldPassword", "old password"}, {"confirmNewPassword", "n"}}),
       messages::kNewPasswordRequired},
      {"no confirmation", Given({{"oldPassword", "old password"}, {"newPassword", "n"}}),
       messages::kConfirmPasswordRequired},
      {"confirmation differs",
       Given({{"oldPassword", "old password"}, {"newPassword", "n"}, {"confirmNewPassword", "N"}}),
       messages::kNewPasswordsDiffer},
      {"NUL in the new password",
       Given({{"oldPassword", "old password"},
              {"newPassword", "long enough\0b"s},
              {"confirmNewPassword", "long enough\0b"s}}),
       messages::kPasswordHasNul},
      {"new password of 7 characters",
       Given(
           {{"oldPassword", "old password"}, {"newPassword", "1234567"}, {"confirmNewPassword", "1234567"}}),
       "password must be at least 8 characters"},
      {"new password of 73 bytes",
       Given({{"oldPassword", "old password"},
              {"newPassword", std::string(73, 'x')},
              {"confirmNewPassword", std::string(73, 'x')}}),
       messages::kPasswordTooLong},
      {"a name too long, after the password's answers",
       Given({{"oldPassword", "old password"},
              {"newPassword", "new password"},
              {"confirmNewPassword", "new password"},
              {"lastName", std::string(257, 'n')}}),
       messages::kLastNameTooLong},
      {"an address too long", Given({{"email", std::string(243, 'j') + "@example.com"}}),
       messages::kEmailTooLong},
  };
  for (Case& c : cases) {
    // Adds a valid name and, unless the case brings its own, a valid new address, so there is
    // something that could wrongly be saved when the password part fails.
    c.input.first_name = "Janet";
    if (!c.input.email) c.input.email = "janet@example.com";
    auto served = Update(c.input);
    ASSERT_FALSE(served.result) << c.name;
    EXPECT_EQ(served.result.error().message(), c.error) << c.name;
    EXPECT_TRUE(served.SetCookies().empty()) << c.name;
  }
  EXPECT_EQ(Stored("jane@example.com"), jane_);
  EXPECT_TRUE(Live(token_));
  // No request may be left for the new address, since its token could otherwise confirm a change
  // that was refused.
  EXPECT_TRUE(Requests().empty());
}

TEST_F(UpdateProfileTest, ChangesThePassword) {
  // A second session of the same user, to tell "keeps the caller's" from "keeps all".
  const std::string other_device = LogIn(jane_);
  // "new pass" has exactly 8 characters, the shortest length accepted; the 7-character case above
  // is the other side of that limit.
  auto served = Update(Given(
      {{"oldPassword", "old password"}, {"newPassword", "new pass"}, {"confirmNewPassword", "new pass"}}));
  ASSERT_TRUE(served.result) << served.result.error().message();
  EXPECT_EQ(served.result->message, messages::kProfileUpdated);
  const db::User after = Stored("jane@example.com");
  EXPECT_TRUE(passwords::ComparePassword(after.Password, "new pass"));
  EXPECT_FALSE(passwords::ComparePassword(after.Password, "old password"));
  EXPECT_TRUE(Live(token_)) << "a password change keeps the caller's session";
  EXPECT_FALSE(Live(other_device)) << "and ends every other";
}

TEST_F(UpdateProfileTest, AnAccountWithoutPasswordCanChangeItsOtherFields) {
  const db::User google = SeedUser("google@example.com", "", "google");
  const std::string token = LogIn(google);
  // The stored password is empty here, and an empty old password must still not count as a match;
  // otherwise anyone holding the session could set a first password this way.
  auto refused = Update(WithCookie(token),
                        Given({{"oldPassword", ""}, {"newPassword", "n"}, {"confirmNewPassword", "n"}}));
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().message(), messages::kIncorrectOldPassword);
  ASSERT_TRUE(Update(WithCookie(token), Given({{"lastName", "Smith"}})).result);
  EXPECT_EQ(Stored("google@example.com").LastName, "Smith");
}

TEST_F(UpdateProfileTest, EmailThatIsNoChangeOrCannotBeTaken) {
  SeedUser("joe@example.com", "pw");
  struct Case {
    const char* name;
    std::string email;
    std::string_view error;  // empty: succeeds without an email change
    bool with_password = true;
  } cases[] = {
      {"the stored address", "jane@example.com", "", false},
      {"the stored address in other capitals", "Jane@Example.com", messages::kEmailTaken, false},
      {"another user's", "JOE@example.com", messages::kEmailTaken},
      {"not an address", "jane at example.com", messages::kInvalidEmailAddress},
      {"empty", "", messages::kInvalidEmailAddress},
      {"without the current password", "janet@example.com", messages::kCurrentPasswordForEmail, false},
      {"with a wrong current password", "janet@example.com", messages::kIncorrectOldPassword, false},
  };
  for (const Case& c : cases) {
    model::UpdateProfileInput input = Given({{"firstName", "Janet"}, {"email", c.email}});
    if (c.with_password) input.old_password = "old password";
    // The expected error doubles as the switch for sending a wrong password, so a new case
    // expecting this error gets one automatically.
    if (c.error == messages::kIncorrectOldPassword) input.old_password = "wrong";
    auto served = Update(input);
    EXPECT_TRUE(served.SetCookies().empty()) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(served.result) << c.name << ": " << served.result.error().message();
      EXPECT_EQ(served.result->message, messages::kProfileUpdated) << c.name;
      EXPECT_EQ(Stored("jane@example.com").FirstName, "Janet");
    } else {
      ASSERT_FALSE(served.result) << c.name;
      EXPECT_EQ(served.result.error().message(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(Live(token_));
  EXPECT_TRUE(Requests().empty());
  // Sending the stored address again must not reset its verification.
  EXPECT_EQ(Stored("jane@example.com").EmailVerifiedAt, testing::kVerifiedAt);
}

TEST_F(UpdateProfileTest, AnEmailChangeEndsTheSessionAndMailsTheNewAddress) {
  // Has to run before the update, so that the mails it queues are caught.
  StartMailSink();
  // Typed in mixed case on purpose: the record, the request and the mail below all have to carry
  // the lower-case form.
  auto served = Update(
      Given({{"firstName", "Janet"}, {"email", "Janet@Example.COM"}, {"oldPassword", "old password"}}));
  ASSERT_TRUE(served.result) << served.result.error().message();
  EXPECT_EQ(served.result->message, kEmailChanged);
  EXPECT_EQ(served.SetCookies(), std::vector<std::string>{std::string(kDeletingCookie)});
  EXPECT_EQ(session::GetToken(id_), "") << "the session has ended";
  EXPECT_FALSE(Live(token_));

  EXPECT_FALSE(db::Mgr->GetUserByEmail("jane@example.com")) << "the old address is free";
  const db::User after = Stored("janet@example.com");
  // The same ID shows that the record was changed in place and not replaced by a new account.
  EXPECT_EQ(after.ID, jane_.ID);
  EXPECT_EQ(after.FirstName, "Janet");
  // Zero stands for unverified; the old address's verification does not carry over to the new one.
  EXPECT_EQ(after.EmailVerifiedAt, 0);
  EXPECT_EQ(after.SignupMethod, "basic_auth,google");
  EXPECT_EQ(after.Password, jane_.Password);

  const std::vector<db::VerificationRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Email, "janet@example.com");
  EXPECT_EQ(requests[0].Identifier, "update_email");
  // The stored token carries its own claims, so address, purpose, host and expiry are checked in
  // both places and have to agree.
  auto verified = tokens::VerifyVerificationToken(requests[0].Token);
  ASSERT_TRUE(verified.ok());
  EXPECT_EQ(verified.claims.email, "janet@example.com");
  EXPECT_EQ(verified.claims.token_type, "update_email");
  EXPECT_EQ(verified.claims.host, testing::kHost);
  EXPECT_EQ(requests[0].ExpiresAt, verified.claims.exp);

  // The link goes to the new address, a notice without link to the old one.
  auto mails = Mails();
  ASSERT_EQ(mails.size(), 2u);
  // Makes the check independent of delivery order. Descending order puts the new address first:
  // "janet@" and "jane@" differ at the fifth character, where 't' sorts after '@'.
  std::sort(mails.begin(), mails.end(), [](const auto& a, const auto& b) { return a.rcpt_tos > b.rcpt_tos; });
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"janet@example.com"});
  EXPECT_EQ(mails[0].Header("Subject"), messages::kVerificationMailSubject);
  EXPECT_NE(mails[0].body.find("https://auth.example.com:8080/verify_email?token=" + requests[0].Token),
            std::string::npos)
      << mails[0].body;
  EXPECT_EQ(mails[1].rcpt_tos, std::vector<std::string>{"jane@example.com"});
  EXPECT_EQ(mails[1].Header("Subject"), messages::kEmailChangedMailSubject);
  // The old address sees the new one only in masked form, with its first letter and domain; the
  // next two checks make sure that neither the full name nor a token slips in.
  EXPECT_NE(mails[1].body.find("j***@example.com"), std::string::npos) << mails[1].body;
  EXPECT_EQ(mails[1].body.find("janet@"), std::string::npos) << mails[1].body;
  EXPECT_EQ(mails[1].body.find("token="), std::string::npos) << mails[1].body;

  // The password only confirmed the change, and the account is closed to a
  // sign-up of its new, still unverified address.
  EXPECT_TRUE(db::Mgr->GetEmailProof(jane_.ID));

  // The same access token no longer serves.
  auto profile =
      Serve(WithCookie(token_), [](const RequestContext& ctx) { return Profile(ctx, jwt::UnixNow()); });
  ASSERT_FALSE(profile.result);
  EXPECT_EQ(profile.result.error().message(), messages::kUnauthorized);
}

// With the current password and a new one, both the address and the
// password change; an account without a password needs none.
TEST_F(UpdateProfileTest, AnEmailChangeWithAPasswordChangeOrWithoutPassword) {
  // One old password serves both purposes here: it confirms the address change and authorises the
  // new password.
  auto both = Update(Given({{"email", "janet@example.com"},
                            {"oldPassword", "old password"},
                            {"newPassword", "new password"},
                            {"confirmNewPassword", "new password"}}));
  ASSERT_TRUE(both.result) << both.result.error().message();
  EXPECT_EQ(both.result->message, kEmailChanged);
  EXPECT_TRUE(passwords::ComparePassword(Stored("janet@example.com").Password, "new password"));

  const db::User google = SeedUser("google@example.com", "", "google");
  // No oldPassword is sent, since this account has none that could be asked for.
  auto provider_only = Update(WithCookie(LogIn(google)), Given({{"email", "g2@example.com"}}));
  ASSERT_TRUE(provider_only.result) << provider_only.result.error().message();
  EXPECT_EQ(Stored("g2@example.com").ID, google.ID);
}

TEST_F(UpdateProfileTest, ARefusedVerificationRequestFailsTheChangeWithoutMail) {
  StartMailSink();
  Faulty().fail_add_verification = true;
  auto served = Update(
      Given({{"firstName", "Janet"}, {"email", "janet@example.com"}, {"oldPassword", "old password"}}));
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), "database is locked");
  // Equal to the seeded record, so the first name sent along was not saved either.
  EXPECT_EQ(Stored("jane@example.com"), jane_);
  EXPECT_TRUE(Mails().empty());
}

TEST_F(UpdateProfileTest, AFailedWriteIsLoggedAndSendsNoMail) {
  StartMailSink();
  Faulty().fail_update_user = true;
  auto served = Update(
      Given({{"firstName", "Janet"}, {"email", "janet@example.com"}, {"oldPassword", "old password"}}));
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), "UNIQUE constraint failed: keyvane_users.email");
  // The leading space and the newline pin the message as the end of a log line, with nothing after
  // the database's error.
  EXPECT_NE(Log().find(" Error updating user: UNIQUE constraint failed: keyvane_users.email\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Stored("jane@example.com"), jane_);
  EXPECT_TRUE(Mails().empty()) << "no link for an address the account does not have";
}

// The session store cannot delete the session: the email change is refused
// and nothing has changed, the session included.
TEST_F(UpdateProfileTest, ASessionThatCannotEndRefusesTheEmailChange) {
  StartMailSink();
  // Renaming a command to empty text disables it in Redis, so sessions can be written and read
  // while DEL fails.
  redis::testing::OwnServer redis({"--rename-command", "DEL", ""});
  ASSERT_TRUE(redis.Start());
  auto client = redis::Client::Create(*redis::ParseURL(redis.url()));
  ASSERT_TRUE(client);
  // Cleared first, so that Redis is the one store set when sessions are used below.
  session::SessionStoreObj = {};
  session::SessionStoreObj.redis_store = std::make_shared<session::RedisStore>(std::move(*client));
  // The token from SetUp belongs to the store just replaced, so a new login is needed to have a
  // session in Redis.
  const std::string token = LogIn(jane_);

  auto served = Update(
      WithCookie(token),
      Given({{"firstName", "Janet"}, {"email", "janet@example.com"}, {"oldPassword", "old password"}}));
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), messages::kSessionStoreUnavailable);
  EXPECT_NE(Log().find("Error deleting redis session:"), std::string::npos) << Log();
  EXPECT_TRUE(served.SetCookies().empty());
  // Reading still works on this server, so this shows the session itself survived the failed
  // deletion.
  EXPECT_TRUE(Live(token));
  EXPECT_EQ(Stored("jane@example.com"), jane_);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Mails().empty());

  // Without an email change the session store is not written.
  ASSERT_TRUE(Update(WithCookie(token), Given({{"firstName", "Janet"}})).result);
}

}  // namespace
}  // namespace keyvane::resolvers
