/*
 * Runs Login through the resolver fixture: accounts are seeded in the store, a request is served
 * at the fixed time kNow, and the tests then inspect the answer, the cookies, the log, the session
 * store and the saved user. Refusals are checked for their order and for leaving no session or
 * cookie behind. Successes are checked for the tokens, the cookies and the password hash they
 * leave.
 */
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "redis/client.h"
#include "redis/options.h"
#include "redis/testing/redis_server.h"
#include "server/constants/messages.h"
#include "server/passwords/hash_password.h"
#include "server/limits/device_cookie.h"
#include "server/resolvers/resolver_test_support.h"
#include "server/resolvers/session_helpers.h"
#include "server/session/session.h"
#include "server/tokens/auth_token.h"

namespace keyvane::resolvers {
namespace {

using namespace std::literals;

constexpr std::int64_t kNow = 1'750'000'000;

class LoginTest : public testing::ResolverTest {
 protected:
  // Passes the address and the password on untouched, so any lower-casing seen in a test is done
  // by Login itself. The time is fixed at kNow; a test that needs a later login calls Serve
  // directly.
  auto LogIn(std::string email, std::string password) {
    model::LoginInput input{std::move(email), std::move(password)};
    return Serve(Request(), [&](const RequestContext& ctx) { return Login(ctx, input, kNow); });
  }
};

TEST_F(LoginTest, RefusalsInCheckOrder) {
  // The accounts stop at different checks: google has no basic_auth among its methods, unverified
  // has 0 as its verification time, and jane and nohash both get as far as the password
  // comparison.
  SeedUser("jane@example.com", "right password");
  SeedUser("google@example.com", "", "google");
  SeedUser("unverified@example.com", "right password", "basic_auth", 0);
  SeedUser("nohash@example.com", "", "basic_auth");

  struct Case {
    const char* name;
    bool basic_auth_disabled;
    const char* email;
    std::string_view password;
    std::string_view error;
    const char* compare_log;  // the "Compare password error:" line, or nullptr when none is written
  } cases[] = {
      {"switched off", true, "jane@example.com", "right password", messages::kBasicAuthDisabled, nullptr},
      {"unknown address", false, "nobody@example.com", "x", messages::kUserNotFound, nullptr},
      {"google only", false, "google@example.com", "", messages::kNotBasicAuthUser, nullptr},
      {"unverified, right password", false, "unverified@example.com", "right password",
       messages::kEmailNotVerified, nullptr},
      {"unverified, wrong password", false, "unverified@example.com", "wrong", messages::kEmailNotVerified,
       nullptr},
      {"wrong password", false, "jane@example.com", "wrong", messages::kInvalidPassword,
       "Compare password error: password does not match the hash"},
      {"no stored hash", false, "nohash@example.com", "", messages::kInvalidPassword,
       "Compare password error: stored password is not a supported hash"},
      {"NUL in the password", false, "jane@example.com", "right password\0x"sv, messages::kInvalidPassword,
       "Compare password error: password does not match the hash"},
  };
  for (const Case& c : cases) {
    // The empty text turns the switch off again after the first row; left at "true" it would
    // answer every later row with kBasicAuthDisabled.
    settings_.Set(constants::DISABLE_BASIC_AUTHENTICATION, c.basic_auth_disabled ? "true" : "");
    // The log keeps growing over the rows, so only the text after this mark belongs to the current
    // one. Without it, the line written for "wrong password" would also satisfy the NUL row, which
    // expects the same text.
    const std::size_t log_before = Log().size();
    // The copy goes by length, so the NUL row arrives with all 16 bytes: the 14 of "right
    // password", the NUL and the "x". A comparison that stopped at the NUL would see the right
    // password and let it in.
    auto served = LogIn(c.email, std::string(c.password));
    ASSERT_FALSE(served.result) << c.name;
    EXPECT_EQ(served.result.error().message(), c.error) << c.name;
    EXPECT_TRUE(served.SetCookies().empty()) << c.name;
    const std::string log = Log().substr(log_before);
    if (c.compare_log) {
      const std::string line = std::string(" ") + c.compare_log + "\n";
      EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << log;
    } else {
      EXPECT_EQ(log.find("Compare password error:"), std::string::npos) << c.name << ": " << log;
    }
  }
  EXPECT_EQ(session::SessionStoreObj.in_memory_store->Size(), 0u) << "no refusal opens a session";
}

TEST_F(LoginTest, OnlyTheExactTextTrueSwitchesBasicAuthOff) {
  SeedUser("jane@example.com", "pw");
  for (const char* value : {"", "TRUE", "1", "true "}) {
    settings_.Set(constants::DISABLE_BASIC_AUTHENTICATION, value);
    EXPECT_TRUE(LogIn("jane@example.com", "pw").result) << '"' << value << '"';
  }
}

TEST_F(LoginTest, OpensASession) {
  // Two methods joined by a comma: Login searches for basic_auth inside the text, so it need not
  // be the only method.
  const db::User jane = SeedUser("jane@example.com", "right password", "basic_auth,google");
  const std::string id = std::to_string(jane.ID);

  auto served = LogIn("Jane@EXAMPLE.com", "right password");
  ASSERT_TRUE(served.result) << served.result.error().message();
  const model::AuthResponse& r = *served.result;
  EXPECT_EQ(r.message, messages::kLoggedIn);
  EXPECT_EQ(r.access_token_expires_at, kNow + 3600);

  auto access = tokens::VerifyAuthToken(r.access_token.value(), kNow);
  ASSERT_TRUE(access.ok()) << access.error->message();
  EXPECT_EQ(access.claims.token_type, "access_token");
  EXPECT_EQ(access.claims.email, "jane@example.com");
  EXPECT_EQ(access.claims.id, id);
  EXPECT_EQ(access.claims.exp, kNow + 3600);

  // The refresh token sits under the id text and never leaves the server.
  const std::string refresh = session::GetToken(id);
  auto stored = tokens::VerifyAuthToken(refresh, kNow);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.claims.token_type, "refresh_token");
  // 365 days are 31,536,000 seconds, against the 3,600 of the access token.
  EXPECT_EQ(stored.claims.exp, kNow + 365LL * 24 * 3600);
  EXPECT_EQ(stored.claims.id, id);
  EXPECT_NE(refresh, *r.access_token);

  ASSERT_TRUE(r.user);
  const model::User& u = *r.user;
  EXPECT_EQ(u.id, id);
  EXPECT_EQ(u.email, "jane@example.com");
  EXPECT_EQ(u.signup_method, "basic_auth,google");
  EXPECT_EQ(u.first_name, "Jane");
  EXPECT_EQ(u.last_name, "") << "empty text, not null";
  EXPECT_EQ(u.email_verified_at, testing::kVerifiedAt);
  EXPECT_EQ(u.image, "https://img.example.com/jane.png");
  EXPECT_EQ(u.created_at, jane.CreatedAt);
  EXPECT_EQ(u.updated_at, jane.UpdatedAt);

  const std::vector<std::string> cookies = served.SetCookies();
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0],
            "keyvane=" + *r.access_token +
                "; Path=/; Domain=auth.example.com; Max-Age=3600; HttpOnly; Secure; SameSite=None");
  // Then the device cookie of the account, for a year.
  const std::string kDevice = "keyvane_device=";
  const std::string kAttributes = "; Path=/; Max-Age=31536000; HttpOnly; Secure; SameSite=None";
  ASSERT_TRUE(cookies[1].starts_with(kDevice) && cookies[1].ends_with(kAttributes)) << cookies[1];
  // What is left between the name and the attributes is the cookie's value. The assertion above
  // must hold first: on a shorter text the unsigned subtraction would wrap around.
  const std::string device =
      cookies[1].substr(kDevice.size(), cookies[1].size() - kDevice.size() - kAttributes.size());
  // The device cookie is read at the real current time, unlike the tokens, which are verified at
  // kNow. It is bound to the address whatever its case, and to no other address.
  EXPECT_TRUE(limits::DeviceOf(device, "Jane@Example.com", jwt::UnixNow()));
  EXPECT_FALSE(limits::DeviceOf(device, "john@example.com", jwt::UnixNow()));
  EXPECT_NE(Log().find("=> host auth.example.com\n"), std::string::npos) << Log();
}

TEST_F(LoginTest, StoredPasswordsOutsideTheNewPasswordBoundsStillLogIn) {
  // Set before new passwords were bounded: shorter than the minimum, or
  // longer than bcrypt reads.
  SeedUser("short@example.com", "abc");
  // 80 bytes, 8 more than the 72 that bcrypt reads. Login compares without checking the length
  // first, so neither bound can lock an existing account out.
  SeedUser("long@example.com", std::string(80, 'p'));
  EXPECT_TRUE(LogIn("short@example.com", "abc").result);
  EXPECT_TRUE(LogIn("long@example.com", std::string(80, 'p')).result);
}

// A hash of another system signs in with its password and gives way to our
// bcrypt at that sign-in; a wrong password changes nothing. A password longer
// than bcrypt reads keeps the hash that tells it from its first 72 bytes.
TEST_F(LoginTest, AnImportedHashIsReplacedByBcryptAtTheFirstSignIn) {
  constexpr std::string_view kPbkdf2 =
      "$pbkdf2-sha256$1000$c2FsdHNhbHRzYWx0c2FsdA$BBs.1.PaslLtBPULUr8/lQicvVuHiEPMz0i8MjLCbzM";
  // Seeded without a password and then given the foreign hash directly, so the account starts with
  // a hash that no login here has made.
  db::User user = SeedUser("imported@example.com", "");
  user.Password = kPbkdf2;
  ASSERT_TRUE(db::Mgr->SaveUser(user));
  EXPECT_FALSE(LogIn("imported@example.com", "correct horsE").result);
  // The failed comparison returns before the rehash step, so the stored text must be unchanged.
  EXPECT_EQ(db::Mgr->GetUserByEmail("imported@example.com")->Password, kPbkdf2);
  ASSERT_TRUE(LogIn("imported@example.com", "correct horse").result);
  const std::string ours = db::Mgr->GetUserByEmail("imported@example.com")->Password;
  // The bcrypt prefix with cost 10, which means 2^10 = 1024 rounds of key setup.
  EXPECT_EQ(ours.substr(0, 7), "$2a$10$");
  EXPECT_TRUE(passwords::ComparePassword(ours, "correct horse"));
  ASSERT_TRUE(LogIn("imported@example.com", "correct horse").result);
  // bcrypt salts each new hash afresh, so an identical text after another login shows that the
  // password was not hashed a second time.
  EXPECT_EQ(db::Mgr->GetUserByEmail("imported@example.com")->Password, ours);

  const std::string long_password(80, 'p');
  user = SeedUser("long-imported@example.com", "");
  user.Password =
      "$pbkdf2-sha256$1000$c2FsdHNhbHRzYWx0c2FsdA$" +
      base::Base64Encode(*base::Pbkdf2(base::Digest::kSha256, long_password, "saltsaltsaltsalt", 1000, 32));
  // 32 bytes encode to 43 Base64 characters and one "=", and the stored form is written without
  // that padding, as in kPbkdf2. The salt part holds no "=", so the first one found is the padding
  // at the end.
  user.Password.erase(user.Password.find('='));
  ASSERT_TRUE(db::Mgr->SaveUser(user));
  ASSERT_TRUE(LogIn("long-imported@example.com", long_password).result);
  EXPECT_EQ(db::Mgr->GetUserByEmail("long-imported@example.com")->Password, user.Password);
}

TEST_F(LoginTest, UnicodeCapitalsFindTheLowerCasedAccount) {
  SeedUser("élodie@exemple.fr", "pw");
  // É is U+00C9, two bytes in UTF-8, and must be decoded before it can become é, U+00E9. Lowering
  // only A to Z would leave it as it is and miss the account.
  EXPECT_TRUE(LogIn("ÉLODIE@EXEMPLE.FR", "pw").result);
  // Lower-casing only: blanks around the address are not trimmed.
  auto padded = LogIn(" élodie@exemple.fr", "pw");
  ASSERT_FALSE(padded.result);
  EXPECT_EQ(padded.result.error().message(), messages::kUserNotFound);
}

TEST_F(LoginTest, ALaterLoginReplacesTheStoredRefreshToken) {
  const db::User jane = SeedUser("jane@example.com", "pw");
  ASSERT_TRUE(LogIn("jane@example.com", "pw").result);
  const std::string first = session::GetToken(std::to_string(jane.ID));
  model::LoginInput input{"jane@example.com", "pw"};
  // One second later, so the expiry alone already makes this refresh token differ from the first.
  auto later = Serve(Request(), [&](const RequestContext& ctx) { return Login(ctx, input, kNow + 1); });
  ASSERT_TRUE(later.result);
  const std::string second = session::GetToken(std::to_string(jane.ID));
  EXPECT_NE(first, second);
  // Still one entry after two logins: the store's size does not grow with the logins of one
  // account.
  EXPECT_EQ(session::SessionStoreObj.in_memory_store->Size(), 1u);
}

TEST_F(LoginTest, AnUnwritableSessionStoreFailsTheLoginWithoutACookie) {
  SeedUser("jane@example.com", "pw");
  auto options = redis::ParseURL("redis://127.0.0.1:" + std::to_string(redis::testing::FreePort()) + "/0");
  auto client = redis::Client::Create(*options);
  // Creating the client has to succeed even though no server answers; the failure appears only
  // when Login writes the session.
  ASSERT_TRUE(client);
  session::SessionStoreObj.redis_store = std::make_shared<session::RedisStore>(std::move(*client));

  auto served = LogIn("jane@example.com", "pw");
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), messages::kSessionStoreUnavailable);
  // A cookie here would carry a token whose session was never saved.
  EXPECT_TRUE(served.SetCookies().empty());
  EXPECT_NE(Log().find("Error saving redis session:"), std::string::npos) << Log();
}

}  // namespace
}  // namespace keyvane::resolvers
