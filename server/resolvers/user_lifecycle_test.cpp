/*
 * Tests the paged user list, the administrator's creating, updating, blocking and deleting of
 * users, and a user's removal of their own account. Each resolver runs inside a served request,
 * and the helpers differ in who is asking: the administrator, the holder of a session cookie, or a
 * caller with neither. A test then looks at the answer, at the rows behind db::Mgr and at whether
 * an earlier token still renews. Those stores are global, so the order of steps matters: a token
 * is taken before the operation that should end it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/codec.h"
#include "jwt/jwt.h"
#include "server/constants/messages.h"
#include "server/db/user_directory.h"
#include "server/resolvers/account_test_support.h"
#include "server/resolvers/lower_case.h"
#include "server/session/session.h"

namespace keyvane::resolvers {
namespace {

// Drops the value and keeps the error, so resolvers with different result types fit the one
// std::function signature in the table of calls below.
template <class R>
base::Status StatusOf(const R& result) {
  if (result) return {};
  return base::Fail(result.error());
}

using Text = std::optional<std::string>;
// An empty limit is passed on as absent, so UsersPage falls back to 100 rows. Any order other than
// "EMAIL", absent included, lists by creation.
model::UsersPageInput PageIn(std::optional<std::int64_t> limit, Text after = {}, Text query = {},
                             Text order = {}) {
  return {limit, std::move(after), std::move(query), std::move(order)};
}
// The fields are filled by position, so this list must follow the order of the struct. The one
// left as {} in the middle stays absent in these tests.
model::AdminCreateUserInput CreateIn(std::string email, Text password = {}, Text first_name = {},
                                     std::optional<bool> verified = {}, std::optional<bool> invite = {}) {
  return {std::move(email), std::move(password), std::move(first_name), {}, verified, invite};
}
// An absent field means "leave as it is", which is why the two skipped positions must be empty
// optionals and not empty strings.
model::AdminUpdateUserInput UpdateIn(std::string id, Text email = {}, Text last_name = {},
                                     std::optional<bool> verified = {}) {
  return {std::move(id), std::move(email), {}, std::move(last_name), {}, verified};
}

class UserLifecycleTest : public testing::AccountTest {
 protected:
  // One fixed time is passed to the resolvers, so a stamped field can be compared exactly, as with
  // email_verified_at after a creation.
  static constexpr std::int64_t kNow = 1'750'000'000;

  // Takes the password path with no cookie or secret. Only the result is kept; the cookies of the
  // answer are dropped.
  static base::Result<model::AuthResponse> LoginAs(const std::string& email, const std::string& password) {
    return Serve(Request(),
                 [&](const RequestContext& ctx) {
                   return Login(ctx, model::LoginInput{email, password}, kNow);
                 })
        .result;
  }
  // Presents the token as the session cookie, which makes success the sign that its session is
  // still alive. A failure alone does not say why, so tests compare the message where the reason
  // matters.
  static base::Result<model::AuthResponse> Renew(const std::string& token) {
    return Serve(WithCookie(token), [](const RequestContext& ctx) { return Token(ctx, kNow); }).result;
  }
  template <class F>
  static auto Admin(F&& resolver) {
    return Serve(AsAdmin(), std::forward<F>(resolver)).result;
  }
  static base::Result<model::UserPage> Page(model::UsersPageInput input) {
    return Admin([&](const RequestContext& ctx) { return UsersPage(ctx, input); });
  }
  // Keeps the order of the page, since the sort order is part of what is checked.
  static std::vector<std::string> Emails(const model::UserPage& page) {
    std::vector<std::string> out;
    for (const model::User& u : page.users) out.push_back(u.email);
    return out;
  }
};

// Every new operation but deleteAccount is the administrator's.
TEST_F(UserLifecycleTest, EveryAdminOperationNeedsTheSecret) {
  const db::User jane = SeedUser("jane@example.com", "pw");
  const std::string id = std::to_string(jane.ID);
  using Call = std::function<base::Status(const RequestContext&)>;
  // The creation uses an address that no user has, so its absence at the end shows that a refused
  // call wrote nothing. The others aim at jane's real id, so a missing user cannot be the reason
  // for their refusal.
  const std::vector<std::pair<const char*, Call>> calls = {
      {"usersPage", [](const RequestContext& ctx) { return StatusOf(UsersPage(ctx, {})); }},
      {"verificationRequestsPage",
       [](const RequestContext& ctx) { return StatusOf(VerificationRequestsPage(ctx, {})); }},
      {"adminCreateUser",
       [](const RequestContext& ctx) {
         return StatusOf(AdminCreateUser(ctx, CreateIn("new@example.com"), kNow));
       }},
      {"adminUpdateUser",
       [&](const RequestContext& ctx) { return StatusOf(AdminUpdateUser(ctx, UpdateIn(id), kNow)); }},
      {"blockUser", [&](const RequestContext& ctx) { return StatusOf(BlockUser(ctx, {id}, kNow)); }},
      {"unblockUser", [&](const RequestContext& ctx) { return StatusOf(UnblockUser(ctx, {id}, kNow)); }},
      {"deleteUser", [&](const RequestContext& ctx) { return StatusOf(DeleteUser(ctx, {id}, kNow)); }},
  };
  for (const auto& [name, call] : calls) {
    // Three callers without the right: no credentials, a wrong secret, and a valid session of an
    // ordinary user. The list is built anew for each operation, so jane's session is fresh each
    // time.
    for (http::Request request : {Request(), AsAdmin("wrong"), WithCookie(LogIn(jane, kNow))}) {
      base::Status status = Serve(request, call).result;
      ASSERT_FALSE(status) << name;
      EXPECT_EQ(status.error().message(), messages::kUnauthorized) << name;
    }
  }
  // deleteUser was among the refused calls, so jane's row still being there shows that the secret
  // is checked before anything is removed.
  EXPECT_TRUE(db::Mgr->GetUserByEmail("jane@example.com"));
  EXPECT_TRUE(db::Mgr->GetUserByEmail("new@example.com").error().IsNotFound());
}

TEST_F(UserLifecycleTest, PageBoundsAndCursorsAreChecked) {
  for (int i = 0; i < 3; ++i) SeedUser("u" + std::to_string(i) + "@example.com", "");
  struct Case {
    const char* name;
    model::UsersPageInput input;
    std::string_view error;
  };
  // Made in the default order, so its decoded text starts with 'C'. Asking for EMAIL makes
  // ParseUserCursor expect 'E', and the cursor is refused at that first letter.
  const std::string by_created = *Page(PageIn(1))->page_info.end_cursor;
  const std::string requests_cursor = base::Base64UrlEncode("V1");  // as a page of requests ends
  // The sizes sit just outside the bounds: 0 and 1001 around the range 1 to 1000, and a query of
  // 257 bytes against a maximum of 256.
  for (const Case& c : {
           Case{"no rows", PageIn(0), messages::kInvalidLimit},
           Case{"too many", PageIn(1001), messages::kInvalidLimit},
           Case{"negative", PageIn(-1), messages::kInvalidLimit},
           Case{"not base64", PageIn({}, "***"), messages::kInvalidCursor},
           Case{"not a cursor", PageIn({}, "aGVsbG8"), messages::kInvalidCursor},
           Case{"another order's", PageIn({}, by_created, {}, "EMAIL"), messages::kInvalidCursor},
           Case{"a request page's", PageIn({}, requests_cursor), messages::kInvalidCursor},
           Case{"a long query", PageIn({}, {}, std::string(257, 'a')), messages::kQueryTooLong},
       }) {
    auto page = Page(c.input);
    ASSERT_FALSE(page) << c.name;
    EXPECT_EQ(page.error().message(), c.error) << c.name;
  }
  // Both bounds are inclusive: 1000 rows and 256 bytes are the largest values accepted. These
  // calls also show that the refusals above come from the one step beyond.
  EXPECT_TRUE(Page(PageIn(1000)));
  EXPECT_TRUE(Page(PageIn({}, {}, std::string(256, 'a'))));
}

// The cursor of one page opens the next; the query is matched in any letter case.
TEST_F(UserLifecycleTest, PagesFollowTheirCursors) {
  for (const char* email : {"Bea@example.com", "ann@example.com", "cy@example.com", "anna@example.com"}) {
    db::User user = SeedUser(email, "");
    user.Email = LowerCaseEmail(email);
    ASSERT_TRUE(db::Mgr->UpdateUser(user));
  }
  std::vector<std::string> seen;
  model::UsersPageInput input = PageIn(3, {}, {}, "EMAIL");
  // Four users at three a page need two rounds: ann, anna and bea, then cy. The bound of three
  // ends the loop even if a cursor never moves forward.
  for (int pages = 0; pages < 3; ++pages) {
    auto page = Page(input);
    ASSERT_TRUE(page) << page.error().message();
    // The total counts the matches on all pages, so it is 4 on the second page too, which holds a
    // single user.
    EXPECT_EQ(page->total, 4);
    for (const std::string& email : Emails(*page)) seen.push_back(email);
    if (!page->page_info.has_next_page) break;
    // Only the cursor changes between rounds. The order has to stay, because a cursor is valid
    // only for the order that made it.
    input.after = page->page_info.end_cursor;
  }
  // The pages joined together give each user once, so no row is skipped or repeated where one page
  // meets the next.
  EXPECT_EQ(seen, (std::vector<std::string>{"ann@example.com", "anna@example.com", "bea@example.com",
                                            "cy@example.com"}));
  // The query is lowered to "ann" and matched as a prefix, which finds ann@ and anna@.
  auto found = Page(PageIn({}, {}, "ANN"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->total, 2);
  auto none = Page(PageIn({}, {}, "zz"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->users.empty());
  // The cursor names the last user of a page, so a page without users has none to give.
  EXPECT_FALSE(none->page_info.end_cursor);
  EXPECT_FALSE(none->page_info.has_next_page);
}

// A blocked user gets no session by any path and keeps none; unblocked, the
// password works again.
TEST_F(UserLifecycleTest, BlockingEndsSessionsAndRefusesSignIn) {
  const db::User jane = SeedUser("jane@example.com", "secret-pw");
  const std::string token = LogIn(jane, kNow);
  // Shows that the token works before the block; without this the later refusal would prove
  // nothing.
  ASSERT_TRUE(Renew(token));
  auto blocked =
      Admin([&](const RequestContext& ctx) { return BlockUser(ctx, {std::to_string(jane.ID)}, kNow); });
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(blocked->message, messages::kBlockedUser);
  EXPECT_TRUE(Stored("jane@example.com").Blocked);

  // The password is the right one, so only the block can be the reason for the refusal.
  auto login = LoginAs("jane@example.com", "secret-pw");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), messages::kUserBlocked);
  EXPECT_FALSE(Renew(token));
  // Any sign-in (verify-email, provider callback, sign-up) goes through SignIn.
  http::Context http(Request(), nullptr);
  // The record is read again because `jane` was copied before the block and does not carry it.
  auto signed_in = SignIn(http, Stored("jane@example.com"), "", kNow);
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().message(), messages::kUserBlocked);
  // A token made before the block names a session no longer there, and even
  // a live one would be refused at the user's record.
  const std::string after_block = LogIn(jane, kNow);
  // This session was opened after the block, so it was not among those the block ended. The exact
  // message shows that the refusal comes from the user's record.
  auto renewed = Renew(after_block);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().message(), messages::kUserBlocked);
  // A wrong password still answers as a wrong password: the block tells nothing to a guesser.
  EXPECT_EQ(LoginAs("jane@example.com", "wrong").error().message(), messages::kInvalidPassword);

  ASSERT_TRUE(
      Admin([&](const RequestContext& ctx) { return UnblockUser(ctx, {std::to_string(jane.ID)}, kNow); }));
  EXPECT_TRUE(LoginAs("jane@example.com", "secret-pw"));

  // The first id is well formed but belongs to nobody, as jane is the only user here. The other
  // three are not accepted as ids at all and get a different message.
  for (const auto& [id, error] : std::vector<std::pair<std::string, std::string_view>>{
           {std::to_string(jane.ID + 50), messages::kNoSuchUser},
           {"abc", messages::kInvalidUserId},
           {"", messages::kInvalidUserId},
           {"-1", messages::kInvalidUserId}}) {
    auto refused = Admin([&](const RequestContext& ctx) { return BlockUser(ctx, {id}, kNow); });
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message(), error) << id;
  }
}

TEST_F(UserLifecycleTest, CreatedUsersSignInOrGetAnInvitation) {
  // Started before both creations, so the count of one mail below also shows that a user created
  // with a password is sent none.
  StartMailSink();
  auto made = Admin([](const RequestContext& ctx) {
    return AdminCreateUser(ctx, CreateIn("New@Example.com", "a-good-password", "New", true), kNow);
  });
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->email, "new@example.com");
  // Asking for a verified user stamps the time of the call, with no mailed link involved.
  EXPECT_EQ(made->email_verified_at, kNow);
  EXPECT_FALSE(made->blocked);
  EXPECT_TRUE(LoginAs("new@example.com", "a-good-password"));
  // The account is established: a sign-up of the address cannot take it over.
  auto signup = Serve(Request(), [](const RequestContext& ctx) {
    return Signup(ctx, {{}, {}, "new@example.com", "other-password", "other-password", {}}, kNow);
  });
  EXPECT_FALSE(signup.result);

  auto invited = Admin([](const RequestContext& ctx) {
    return AdminCreateUser(ctx, CreateIn("guest@example.com", {}, {}, {}, true), kNow);
  });
  ASSERT_TRUE(invited) << invited.error().message();
  // An invitation is a pending password reset: the guest has no password yet and sets the first
  // one through the reset link.
  auto request = db::Mgr->GetVerificationByEmail("guest@example.com");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Identifier, "forgot_password");
  const auto mails = Mails();
  // Stops the test here if the count is wrong, since the next lines read mails[0].
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"guest@example.com"});
  EXPECT_NE(mails[0].data.find("reset-password"), std::string::npos);

  struct Case {
    const char* name;
    model::AdminCreateUserInput input;
    std::string_view error;
  };
  for (const Case& c : {
           Case{"taken", CreateIn("NEW@example.com"), messages::kEmailTaken},
           Case{"malformed", CreateIn("not-an-address"), messages::kInvalidEmailAddress},
           Case{"both", CreateIn("x@example.com", "a-good-password", {}, {}, true),
                messages::kPasswordOrInvite},
           Case{"long name", CreateIn("x@example.com", {}, std::string(257, 'n')), "firstName is too long"},
       }) {
    auto refused = Admin([&](const RequestContext& ctx) { return AdminCreateUser(ctx, c.input, kNow); });
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), c.error) << c.name;
  }
  // Kept out of the table because only the refusal is checked here, not its text.
  auto short_password = Admin(
      [](const RequestContext& ctx) { return AdminCreateUser(ctx, CreateIn("x@example.com", "a"), kNow); });
  EXPECT_FALSE(short_password);
  // Three refused calls used this address, and none of them left a row behind.
  EXPECT_TRUE(db::Mgr->GetUserByEmail("x@example.com").error().IsNotFound());
}

TEST_F(UserLifecycleTest, UpdatesChangeOnlyWhatIsGiven) {
  const db::User jane = SeedUser("jane@example.com", "pw");
  SeedUser("joe@example.com", "pw");
  const std::string token = LogIn(jane, kNow);
  const std::string id = std::to_string(jane.ID);
  auto named = Admin(
      [&](const RequestContext& ctx) { return AdminUpdateUser(ctx, UpdateIn(id, {}, "Doe", false), kNow); });
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->first_name, "Jane");
  EXPECT_EQ(named->last_name, "Doe");
  // An explicit false is a given value, not an absent one, so it clears the verification time to
  // 0.
  EXPECT_EQ(named->email_verified_at, 0);
  EXPECT_TRUE(Renew(token)) << "names alone keep the sessions";

  // The capitals must not hide that joe already has this address.
  auto taken = Admin(
      [&](const RequestContext& ctx) { return AdminUpdateUser(ctx, UpdateIn(id, "JOE@example.com"), kNow); });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), messages::kEmailTaken);

  auto moved = Admin([&](const RequestContext& ctx) {
    return AdminUpdateUser(ctx, UpdateIn(id, "Jane.Doe@example.com", {}, true), kNow);
  });
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->email, "jane.doe@example.com");
  EXPECT_EQ(moved->email_verified_at, kNow);
  // The same token renewed after the change of names, so it is the new address that ended its
  // session.
  EXPECT_FALSE(Renew(token)) << "a new address ends the sessions";
  // The row was moved, not copied: nothing is found under the former address.
  EXPECT_TRUE(db::Mgr->GetUserByEmail("jane@example.com").error().IsNotFound());
}

TEST_F(UserLifecycleTest, DeletingAUserLeavesNoRowAndNoSession) {
  const db::User jane = SeedUser("jane@example.com", "pw");
  const std::string token = LogIn(jane, kNow);
  // A pending reset for the address, so that the deletion has a request to clear as well as the
  // user and the session.
  ASSERT_TRUE(db::Mgr->AddVerification({0, "pending-token", "forgot_password", kNow + 60, 0, 0, jane.Email}));
  auto deleted =
      Admin([&](const RequestContext& ctx) { return DeleteUser(ctx, {std::to_string(jane.ID)}, kNow); });
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->message, messages::kDeletedUser);
  EXPECT_TRUE(db::Mgr->GetUserByEmail("jane@example.com").error().IsNotFound());
  EXPECT_TRUE(db::Mgr->GetVerificationByEmail("jane@example.com").error().IsNotFound());
  // Sessions are kept by the user's id, so they can still be listed once the row is gone.
  auto sessions = session::ListSessions(std::to_string(jane.ID), kNow);
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty());
  EXPECT_FALSE(Renew(token));
  // A second deletion is an error, not a silent success.
  auto again =
      Admin([&](const RequestContext& ctx) { return DeleteUser(ctx, {std::to_string(jane.ID)}, kNow); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), messages::kNoSuchUser);
}

TEST_F(UserLifecycleTest, DeletingTheOwnAccountNeedsItsPassword) {
  const db::User jane = SeedUser("jane@example.com", "jane-pw");
  const std::string token = LogIn(jane, kNow);
  // Returns the whole answer and not just the result, because the cookies are checked after the
  // removal. The same token serves all three attempts, so a refused one must not end the session.
  auto remove = [&](std::optional<std::string> password) {
    return Serve(WithCookie(token),
                 [&](const RequestContext& ctx) { return DeleteAccount(ctx, {std::move(password)}, kNow); });
  };
  // A missing password and a wrong one have different messages, and neither removes the user.
  EXPECT_EQ(remove(std::nullopt).result.error().message(), messages::kPasswordRequired);
  EXPECT_EQ(remove("wrong").result.error().message(), messages::kInvalidPassword);
  EXPECT_TRUE(db::Mgr->GetUserByEmail("jane@example.com"));
  auto removed = remove("jane-pw");
  ASSERT_TRUE(removed.result) << removed.result.error().message();
  EXPECT_EQ(removed.result->message, messages::kDeletedAccount);
  EXPECT_TRUE(db::Mgr->GetUserByEmail("jane@example.com").error().IsNotFound());
  ASSERT_EQ(removed.SetCookies().size(), 1u);
  // Max-Age=0 makes the browser drop its session cookie at once.
  EXPECT_NE(removed.SetCookies()[0].find("Max-Age=0"), std::string::npos) << removed.SetCookies()[0];

  // An account of a provider has no password to give; a caller without a session gets nothing.
  const db::User bob = SeedUser("bob@example.com", "", "google");
  const std::string bob_token = LogIn(bob, kNow);
  EXPECT_FALSE(
      Serve(Request(), [](const RequestContext& ctx) { return DeleteAccount(ctx, {}, kNow); }).result);
  // The same empty input that failed without a session succeeds here: the session says who is
  // asking, and bob was seeded without a password.
  EXPECT_TRUE(Serve(WithCookie(bob_token), [](const RequestContext& ctx) {
                return DeleteAccount(ctx, {}, kNow);
              }).result);
  EXPECT_TRUE(db::Mgr->GetUserByEmail("bob@example.com").error().IsNotFound());
}

}  // namespace
}  // namespace keyvane::resolvers
