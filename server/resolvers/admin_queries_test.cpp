/*
 * Checks the two admin lists, Users and VerificationRequests, from the secret in the request
 * header to the fields of each returned entry. The helpers serve one resolver per request, so each
 * call goes through the admin check afresh. Records are written through db::Mgr first and then
 * compared with what the resolvers return; a FaultyManager stands in when the store has to fail.
 */
#include <gtest/gtest.h>

#include "jwt/jwt.h"
#include "server/constants/messages.h"
#include "server/resolvers/account_test_support.h"
#include "server/tokens/verification_token.h"

namespace keyvane::resolvers {
namespace {

class AdminQueriesTest : public testing::AccountTest {
 protected:
  static auto UsersOf(http::Request request) {
    return Serve(std::move(request), [](const RequestContext& ctx) { return Users(ctx); });
  }
  static auto RequestsOf(http::Request request) {
    return Serve(std::move(request), [](const RequestContext& ctx) { return VerificationRequests(ctx); });
  }
};

TEST_F(AdminQueriesTest, OnlyTheExactSecretOpensTheLists) {
  const db::User jane = SeedUser("jane@example.com", "pw");
  // A valid user session, to show that being logged in does not replace the secret.
  http::Request logged_in = WithCookie(LogIn(jane));
  http::Request lower = AsAdmin("THE-ADMIN-SECRET");
  struct Case {
    const char* name;
    http::Request request;
  } cases[] = {
      {"no header", Request()},
      {"a logged-in user without the header", logged_in},
      {"empty", AsAdmin("")},
      {"one character off", AsAdmin("the-admin-secreT")},
      {"one character short", AsAdmin("the-admin-secre")},
      {"one character more", AsAdmin("the-admin-secret ")},
      {"other letter case", lower},
  };
  // Both lists are tried with the same request, since each resolver has to make the check for
  // itself. The ASSERTs stop the test before error() is read from a result that succeeded.
  for (const Case& c : cases) {
    auto users = UsersOf(c.request);
    ASSERT_FALSE(users.result) << c.name;
    EXPECT_EQ(users.result.error().message(), messages::kUnauthorized) << c.name;
    auto requests = RequestsOf(c.request);
    ASSERT_FALSE(requests.result) << c.name;
    EXPECT_EQ(requests.result.error().message(), messages::kUnauthorized) << c.name;
  }
  // The header's name is matched without regard to letter case.
  http::Request capitalised = Request();
  capitalised.headers.Add("X-Keyvane-Admin-Secret", testing::kAdminSecret);
  EXPECT_TRUE(UsersOf(capitalised).result);
}

// Having no records is a success with an empty list, not a "not found" error.
TEST_F(AdminQueriesTest, EmptyTablesGiveEmptyLists) {
  auto users = UsersOf(AsAdmin());
  ASSERT_TRUE(users.result) << users.result.error().message();
  EXPECT_TRUE(users.result->empty());
  auto requests = RequestsOf(AsAdmin());
  ASSERT_TRUE(requests.result) << requests.result.error().message();
  EXPECT_TRUE(requests.result->empty());
}

TEST_F(AdminQueriesTest, EveryEntryCarriesItsOwnRecordsValues) {
  // The three users differ in signup method, verification time and names, so a value taken from
  // the wrong record or field shows up as a mismatch.
  db::User seeded[] = {SeedUser("ann@example.com", "pw"), SeedUser("bob@example.com", "", "google", 0),
                       SeedUser("cy@example.com", "pw", "basic_auth,github", 1'700'000'123)};
  seeded[1].FirstName = "Bob";
  seeded[1].LastName = "Brown";
  seeded[2].FirstName = "";
  seeded[2].CreatedAt = 1'600'000'000;
  // Keeps the record that UpdateUser returns, so the comparison below uses the values as stored,
  // UpdatedAt included, and not those set here.
  for (db::User& u : seeded) u = *db::Mgr->UpdateUser(u);

  auto users = UsersOf(AsAdmin());
  ASSERT_TRUE(users.result) << users.result.error().message();
  ASSERT_EQ(users.result->size(), 3u);
  for (const db::User& want : seeded) {
    const std::string id = std::to_string(want.ID);
    // Entries are matched by ID, so the test does not depend on the order of the list. The ASSERT
    // after it keeps a missing entry from being read through the end iterator.
    auto got = std::find_if(users.result->begin(), users.result->end(), [&](auto& u) { return u.id == id; });
    ASSERT_NE(got, users.result->end()) << want.Email;
    EXPECT_EQ(got->email, want.Email);
    EXPECT_EQ(got->signup_method, want.SignupMethod);
    EXPECT_EQ(got->first_name, want.FirstName) << "present also when empty";
    EXPECT_EQ(got->last_name, want.LastName);
    EXPECT_EQ(got->email_verified_at, want.EmailVerifiedAt) << "present also when 0";
    EXPECT_EQ(got->image, std::nullopt) << "image is left out of this list";
    EXPECT_EQ(got->created_at, want.CreatedAt);
    EXPECT_EQ(got->updated_at, want.UpdatedAt);
  }

  const std::int64_t now = jwt::UnixNow();
  // The ID and both times are left at 0 and replaced below by the record AddVerification returns.
  // The second token was made 7200 s ago with the same 1800 s lifetime as the others, so it ran
  // out at now - 5400.
  db::VerificationRequest stored[] = {
      {0, *tokens::CreateVerificationToken("ann@example.com", "forgot_password", "h", now), "forgot_password",
       now + 1800, 0, 0, "ann@example.com"},
      {0, *tokens::CreateVerificationToken("bob@example.com", "basic_auth_signup", "h", now - 7200),
       "basic_auth_signup", now - 5400, 0, 0, "bob@example.com"},  // expired, still listed
      {0, *tokens::CreateVerificationToken("new@example.com", "update_email", "h", now), "update_email",
       now + 1800, 0, 0, "new@example.com"},
  };
  for (db::VerificationRequest& r : stored) r = *db::Mgr->AddVerification(r);
  auto requests = RequestsOf(AsAdmin());
  ASSERT_TRUE(requests.result) << requests.result.error().message();
  ASSERT_EQ(requests.result->size(), 3u);
  for (const db::VerificationRequest& want : stored) {
    const std::string id = std::to_string(want.ID);
    auto got =
        std::find_if(requests.result->begin(), requests.result->end(), [&](auto& r) { return r.id == id; });
    ASSERT_NE(got, requests.result->end()) << want.Email;
    EXPECT_EQ(got->identifier, want.Identifier);
    EXPECT_EQ(got->token, want.Token) << "the token in full";
    EXPECT_EQ(got->email, want.Email);
    EXPECT_EQ(got->expires, want.ExpiresAt);
    EXPECT_EQ(got->created_at, want.CreatedAt);
    EXPECT_EQ(got->updated_at, want.UpdatedAt);
  }
}

TEST_F(AdminQueriesTest, AnUnreadableStoreGivesItsError) {
  // Only the two list calls fail, so the admin check still passes and the error seen is the
  // store's. Its text must arrive unchanged, and for each list it names that list's own table.
  Faulty().fail_lists = true;
  auto users = UsersOf(AsAdmin());
  ASSERT_FALSE(users.result);
  EXPECT_EQ(users.result.error().message(), "no such table: keyvane_users");
  auto requests = RequestsOf(AsAdmin());
  ASSERT_FALSE(requests.result);
  EXPECT_EQ(requests.result.error().message(), "no such table: keyvane_verification_requests");
}

}  // namespace
}  // namespace keyvane::resolvers
