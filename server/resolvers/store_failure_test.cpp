// A database that fails (rather than finding nothing) is never taken for "no
// such account" or "no such request": each operation fails with the store's
// internal error, which the GraphQL layer answers "internal server error".
#include <gtest/gtest.h>

#include <functional>

#include "server/constants/messages.h"
#include "server/resolvers/account_test_support.h"
#include "server/session/session.h"

namespace keyvane::resolvers {
namespace {

// Each test first builds a working account and session, then switches on a fault in the store
// through Faulty() and runs resolvers through Serve. The first fails lookups for six operations in
// turn; the second fails the lookup of a single address during an email change. Both check the
// kind of error returned and that the refused calls left nothing behind, such as a session, a mail
// or a changed record.
class StoreFailureTest : public testing::AccountTest {};

TEST_F(StoreFailureTest, AFailedLookupIsNoNotFoundAnswer) {
  const db::User jane = SeedUser("jane@example.com", "right password");
  const std::string access = LogIn(jane);
  // Counted after LogIn, so jane's own session is included and only one opened by the cases below
  // would change the number.
  const std::size_t sessions = session::SessionStoreObj.in_memory_store->Size();
  Faulty().fail_lookups = true;

  struct Case {
    const char* name;
    std::string_view not_found;  // what nothing found would answer
    // The profile case holds `access` by reference, so the table must run within this scope.
    std::function<base::Status()> run;
  } cases[] = {
      {"login", messages::kUserNotFound,
       [] {
         // The password is the seeded one, so a wrong password cannot explain the refusal.
         model::LoginInput in{"jane@example.com", "right password"};
         auto s = Serve(Request(), [&](const RequestContext& c) { return Login(c, in, jwt::UnixNow()); });
         return s.result ? base::Status{} : base::Fail(s.result.error());
       }},
      {"forgotPassword", messages::kUserNotFound,
       [] {
         model::ForgotPasswordInput in{"jane@example.com"};
         auto s =
             Serve(Request(), [&](const RequestContext& c) { return ForgotPassword(c, in, jwt::UnixNow()); });
         return s.result ? base::Status{} : base::Fail(s.result.error());
       }},
      {"resendVerifyEmail", messages::kVerificationRequestNotFound,
       [] {
         model::ResendVerifyEmailInput in{"jane@example.com"};
         auto s = Serve(Request(),
                        [&](const RequestContext& c) { return ResendVerifyEmail(c, in, jwt::UnixNow()); });
         return s.result ? base::Status{} : base::Fail(s.result.error());
       }},
      {"resetPassword", messages::kInvalidToken,
       [] {
         // The two new passwords agree, so a mismatch between them cannot be the answer.
         model::ResetPassowrdInput in{"any token", "new password", "new password"};
         auto s =
             Serve(Request(), [&](const RequestContext& c) { return ResetPassword(c, in, jwt::UnixNow()); });
         return s.result ? base::Status{} : base::Fail(s.result.error());
       }},
      {"verifyEmail", messages::kInvalidToken,
       [] {
         model::VerifyEmailInput in{"any token"};
         auto s =
             Serve(Request(), [&](const RequestContext& c) { return VerifyEmail(c, in, jwt::UnixNow()); });
         return s.result ? base::Status{} : base::Fail(s.result.error());
       }},
      {"profile", messages::kRecordNotFound,
       [&] {
         auto s =
             Serve(WithCookie(access), [&](const RequestContext& c) { return Profile(c, jwt::UnixNow()); });
         return s.result ? base::Status{} : base::Fail(s.result.error());
       }},
  };
  for (const Case& c : cases) {
    base::Status outcome = c.run();
    // Must stop the test here: the checks below read error(), which a successful outcome does not
    // have.
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_TRUE(outcome.error().IsInternal()) << c.name << ": " << outcome.error().message();
    EXPECT_NE(outcome.error().message(), c.not_found) << c.name;
  }
  EXPECT_EQ(session::SessionStoreObj.in_memory_store->Size(), sessions) << "no session was opened";
  EXPECT_TRUE(Mails().empty());
}

TEST_F(StoreFailureTest, AnAddressWhoseLookupFailedIsNotFreeForAnEmailChange) {
  const db::User jane = SeedUser("jane@example.com", "right password");
  const std::string access = LogIn(jane);
  // Only this address fails. UpdateProfile reads the caller's own record first, and a fault there
  // would end the call before the new address is looked up.
  Faulty().fail_user_lookup_of = "joe@example.com";
  model::UpdateProfileInput in;
  // Already lower case, so LowerCaseEmail leaves it equal to the failing address. No old password
  // is given, yet the lookup's error wins because UpdateProfile asks for that password only after
  // the lookup.
  in.email = "joe@example.com";
  auto served = Serve(WithCookie(access),
                      [&](const RequestContext& c) { return UpdateProfile(c, in, jwt::UnixNow()); });
  ASSERT_FALSE(served.result);
  EXPECT_TRUE(served.result.error().IsInternal()) << served.result.error().message();
  // The cookie is cleared in the step that ends the sessions, which runs only after the address is
  // found free.
  EXPECT_TRUE(served.SetCookies().empty()) << "the session did not end";
  EXPECT_EQ(db::Mgr->GetUserByEmail("jane@example.com")->Email, "jane@example.com");
  EXPECT_FALSE(db::Mgr->GetVerificationByEmail("joe@example.com"));
}

}  // namespace
}  // namespace keyvane::resolvers
