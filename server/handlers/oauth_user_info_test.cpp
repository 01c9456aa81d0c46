// The pieces of an OAuth sign-in: the state, the profile reading, the record
// saved, and save-and-sign-in against a real SQLite file and session store.
#include "server/handlers/oauth_user_info.h"
#include "server/constants/messages.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "base/log.h"
#include "http/context.h"
#include "redis/client.h"
#include "redis/options.h"
#include "server/constants/constants.h"
#include "server/db/db.h"
#include "server/handlers/oauth_state.h"
#include "server/resolvers/resolver_test_support.h"
#include "server/session/session.h"

namespace keyvane::handlers {
namespace {

using enums::SignupMethod;

TEST(OAuthStateTest, UUIDsAreRandomVersion4) {
  // The fixed 4 opening the third group is the UUID version, and the 8, 9, a or b opening the
  // fourth is the variant; the other digits are free. Upper-case digits would fail the match.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto uuid = NewUUID();
    ASSERT_TRUE(uuid);
    ASSERT_TRUE(std::regex_match(*uuid, form)) << *uuid;
    seen.insert(*uuid);
  }
  // A set drops repeats, so 1000 entries after 1000 draws means that no value came twice.
  EXPECT_EQ(seen.size(), 1000u);
  auto state = NewOAuthState("https://app.example.com/a?b=1");
  ASSERT_TRUE(state);
  // A UUID in text form has 32 digits and 4 hyphens, 36 characters, so the rest is the
  // three-underscore separator followed by the redirect address, query included.
  EXPECT_EQ(state->substr(36), "___https://app.example.com/a?b=1");
}

// Six underscores are two separators with an empty part between them. Four are one separator,
// taken from the left, and the spare underscore stays with the next part: "u____x" gives "u" and
// "_x". A text without a separator, even an empty one, comes back as a single part.
TEST(OAuthStateTest, SplitsAtEverySeparator) {
  struct Case {
    std::string_view state;
    std::vector<std::string> parts;
  } cases[] = {
      {"u___https://app.example.com/", {"u", "https://app.example.com/"}},
      {"u___https://app.example.com/a___b", {"u", "https://app.example.com/a", "b"}},
      {"u______x", {"u", "", "x"}},
      {"no-separator", {"no-separator"}},
      {"", {""}},
      {"u____x", {"u", "_x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitOAuthState(c.state), c.parts) << c.state;
}

TEST(OAuthStateTest, TheCookieMustHoldTheStatesRandomPart) {
  const std::string uuid = "0b1e7c5e-2a4f-4c1d-9e3b-5f6a7b8c9d0e";
  const std::string state = uuid + "___https://app.example.com/";
  EXPECT_EQ(StateRandomPart(state), uuid);
  EXPECT_TRUE(StateMatchesCookie(state, uuid));
  // In order: no cookie, an empty one, one character short, one too many, the whole state instead
  // of its random part, and a value of the right length that differs in its first digit. A
  // comparison by prefix would let some of these through.
  const std::optional<std::string> refused[] = {std::nullopt, "",    uuid.substr(1),
                                                uuid + "0",   state, "1b1e7c5e-2a4f-4c1d-9e3b-5f6a7b8c9d0e"};
  for (const auto& cookie : refused)
    EXPECT_FALSE(StateMatchesCookie(state, cookie)) << cookie.value_or("(none)");
  // Both sides are empty here and would compare equal, so the empty state has to be refused on its
  // own account.
  EXPECT_FALSE(StateMatchesCookie("", std::string())) << "an empty state matches no cookie";
}

TEST(OAuthStateTest, OnlyAProvidersNameMarksAStateEntry) {
  EXPECT_TRUE(IsStateEntry("google"));
  EXPECT_TRUE(IsStateEntry("github"));
  // The match is exact and case-sensitive: "Google" is refused, and so are an unlisted provider
  // and a token in dotted form.
  for (std::string_view other : {"", "Google", "facebook", "eyJhbGciOiJIUzI1NiJ9.e30.sig"}) {
    EXPECT_FALSE(IsStateEntry(other)) << other;
  }
}

// An empty string is still a string, so "bio" is kept, while null, the number, the boolean, the
// object and the array are left out. The bodies in the loop are valid JSON of another kind, no
// JSON at all, or an object cut off in the middle.
TEST(ProfileTest, ReadsOnlyStringMembers) {
  auto p = ReadProfile(R"({"email":"ada@example.com","name":null,"id":5,"site_admin":false,"plan":{"a":"b"},
                           "tags":["x"],"bio":""})");
  EXPECT_EQ(p, (std::map<std::string, std::string, std::less<>>{{"email", "ada@example.com"}, {"bio", ""}}));
  for (std::string_view body : {"", "[]", "null", "\"ada@example.com\"", "<html>", "{\"email\":"}) {
    EXPECT_TRUE(ReadProfile(body).empty()) << body;
  }
}

TEST(ProfileTest, GoogleMembers) {
  // The address keeps its capitals at this stage; SignInProviderUser is the step that lowers it.
  // The members "sub" and "name" are present but must not disturb the result.
  ProviderProfile p = GoogleProfile(R"({"sub":"1","email":"Ada@Example.com","email_verified":true,
      "given_name":"Ada","family_name":"Lovelace","picture":"https://lh3.example.com/a.png","name":"Ada Lovelace"})");
  EXPECT_EQ(p.email, "Ada@Example.com");  // as the provider gives it
  EXPECT_EQ(p.first_name, "Ada");
  EXPECT_EQ(p.last_name, "Lovelace");
  EXPECT_EQ(p.image, "https://lh3.example.com/a.png");
}

TEST(ProfileTest, OnlyAnAddressTheProviderVerifiedCounts) {
  EXPECT_TRUE(GoogleEmailVerified(R"({"email":"a@x.test","email_verified":true})"));
  EXPECT_TRUE(GoogleEmailVerified(R"({"email":"a@x.test","email_verified":"true"})"));
  // Each body misses the one accepted form in its own way: a false flag, no flag, the text
  // "false", a number, null, a root that is an array, and no JSON.
  for (std::string_view body : {R"({"email":"a@x.test","email_verified":false})", R"({"email":"a@x.test"})",
                                R"({"email_verified":"false"})", R"({"email_verified":1})",
                                R"({"email_verified":null})", "[true]", ""}) {
    EXPECT_FALSE(GoogleEmailVerified(body)) << body;
  }

  // In the second case one entry is primary and another is verified, which must not be combined
  // into a match. The flags given as texts are refused here although Google's check accepts one.
  // Entries without an address or that are no objects are passed over without ending the search.
  struct Case {
    std::string_view body;
    std::string_view email;
  } cases[] = {
      {R"([{"email":"old@x.test","primary":false,"verified":true},
           {"email":"ada@x.test","primary":true,"verified":true,"visibility":"private"}])",
       "ada@x.test"},
      {R"([{"email":"ada@x.test","primary":true,"verified":false},
           {"email":"other@x.test","primary":false,"verified":true}])",
       ""},
      {R"([{"email":"ada@x.test","primary":"true","verified":"true"}])", ""},
      {R"([{"primary":true,"verified":true}, 7, null])", ""},
      {R"([])", ""},
      {R"({"message":"Requires authentication"})", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GithubPrimaryVerifiedEmail(c.body), c.email) << c.body;
}

TEST(ProfileTest, GithubNameSplit) {
  struct Case {
    std::string_view name_json;
    std::string_view first, last;
  } cases[] = {
      {R"("Ada Lovelace")", "Ada", "Lovelace"},
      {R"("Ada")", "Ada", ""},
      {R"(null)", "", ""},
      {R"("Ada King Lovelace")", "Ada", "King"},
      {R"("Ada  Lovelace")", "Ada", ""},  // the second part is the empty one between the blanks
      {R"(" Ada")", "", "Ada"},
      {R"("   ")", "", ""},
      {R"("Ada\tB Lovelace")", "Ada\tB", "Lovelace"},  // split at blanks only, parts kept untrimmed
      {R"("\u00a0 Lovelace")", "", "Lovelace"},        // no-break space, ideographic space: white space too
      {R"("Ada \u3000\t")", "Ada", ""},
      {R"("Ada \u00a0x")", "Ada", "\u00a0x"},
      {R"(42)", "", ""},
  };
  // The other members stay the same for every name, so the last two checks show that an odd name
  // does not cost the image or the address.
  for (const Case& c : cases) {
    std::string body = R"({"email":"ada@example.com","avatar_url":"https://avatars.example.com/1","name":)" +
                       std::string(c.name_json) + "}";
    ProviderProfile p = GithubProfile(body);
    EXPECT_EQ(p.first_name, c.first) << c.name_json;
    EXPECT_EQ(p.last_name, c.last) << c.name_json;
    EXPECT_EQ(p.image, "https://avatars.example.com/1");
    EXPECT_EQ(p.email, "ada@example.com");
  }
}

// The ID, names, image and creation time differ from what BuildProviderUser should return, so a
// value carried over from the stored user by mistake shows up in the checks.
db::User Stored(std::string method, std::string password, std::int64_t verified_at) {
  db::User u;
  u.ID = 7;
  u.FirstName = "Old";
  u.LastName = "Name";
  u.Email = "ada@example.com";
  u.Password = std::move(password);
  u.SignupMethod = std::move(method);
  u.EmailVerifiedAt = verified_at;
  u.CreatedAt = 100;
  u.Image = "https://old.example.com/i.png";
  return u;
}

TEST(BuildProviderUserTest, TheRecordSaved) {
  const ProviderProfile profile{
      .email = "ada@example.com", .first_name = "Ada", .last_name = "", .image = ""};
  // The cases cross the two conditions for keeping a password: verified at 50 and proven keeps it,
  // verified but unproven loses it, and proven but verified at 0 loses it too. The rest cover the
  // signup method: new, appended, and already listed.
  struct Case {
    const char* what;
    std::optional<db::User> existing;
    SignupMethod provider;
    bool proven;
    std::string method, password;
  } cases[] = {
      {"new user", std::nullopt, SignupMethod::kGoogle, false, "google", ""},
      {"proven password user", Stored("basic_auth", "$2a$10$hash", 50), SignupMethod::kGithub, true,
       "basic_auth,github", "$2a$10$hash"},
      {"verified without proof", Stored("basic_auth", "$2a$10$hash", 50), SignupMethod::kGithub, false,
       "basic_auth,github", ""},
      {"never-verified password user", Stored("basic_auth", "$2a$10$hash", 0), SignupMethod::kGoogle, true,
       "basic_auth,google", ""},
      {"provider already there", Stored("basic_auth,google", "$2a$10$hash", 50), SignupMethod::kGoogle, true,
       "basic_auth,google", "$2a$10$hash"},
      {"other provider", Stored("github", "", 50), SignupMethod::kGoogle, false, "github,google", ""},
  };
  for (const Case& c : cases) {
    db::User u = BuildProviderUser(profile, c.existing, c.provider, 1'800'000'000, c.proven);
    EXPECT_EQ(u.SignupMethod, c.method) << c.what;
    EXPECT_EQ(u.Password, c.password) << c.what;
    EXPECT_EQ(u.EmailVerifiedAt, 1'800'000'000) << c.what;
    // Names and image come from the profile, empty ones too.
    EXPECT_EQ(u.FirstName, "Ada") << c.what;
    // The stored user has "Name" and an image; the profile's empty values replace them instead of
    // falling back to the old ones.
    EXPECT_EQ(u.LastName, "") << c.what;
    EXPECT_EQ(u.Image, "") << c.what;
    EXPECT_EQ(u.Email, "ada@example.com") << c.what;
    // Zero even when the stored user has ID 7 and creation time 100: the builder leaves both to
    // the caller or to SaveUser.
    EXPECT_EQ(u.ID, 0u) << c.what;
    EXPECT_EQ(u.CreatedAt, 0) << c.what;
  }
}

// A Manager whose lookups fail as an unreachable database does.
class UnreachableManager : public db::Manager {
 public:
  // Counts the calls of SaveUser, the one override that succeeds, so that a save made after a
  // failed lookup is noticed and not masked by a second error.
  int saves = 0;
  base::Result<db::VerificationRequest> AddVerification(const db::VerificationRequest&) override {
    return Down();
  }
  base::Status DeleteToken(const std::string&) override { return Down(); }
  base::Status SetMailStatus(const std::string&, db::MailStatus) override { return Down(); }
  base::Result<bool> ConsumeVerification(const std::string&) override { return Down(); }
  base::Result<db::User> GetUserByEmail(const std::string&) override { return Down(); }
  base::Result<std::vector<db::User>> GetUsers() override { return Down(); }
  base::Result<db::VerificationRequest> GetVerificationByEmail(const std::string&) override { return Down(); }
  base::Result<db::VerificationRequest> GetVerificationByToken(const std::string&) override { return Down(); }
  base::Result<std::vector<db::VerificationRequest>> GetVerificationRequests() override { return Down(); }
  base::Result<db::User> SaveUser(const db::User& u) override {
    ++saves;
    return u;
  }
  base::Result<std::optional<db::User>> SaveSignup(const db::User&) override { return Down(); }
  base::Result<db::EmailProof> GetEmailProof(std::uint64_t) override { return Down(); }
  base::Status RecordEmailProof(const db::EmailProof&) override { return Down(); }
  base::Status MarkEstablished(std::uint64_t) override { return Down(); }
  base::Result<db::User> UpdateUser(const db::User&) override { return Down(); }
  base::Status UpdateVerificationTime(std::int64_t, std::uint64_t) override { return Down(); }

 private:
  // std::unexpected converts to a Result of whatever value type and to Status alike, so one helper
  // serves overrides with different return types.
  static std::unexpected<base::Error> Down() {
    return base::Fail(base::Error::Unavailable("connection refused"));
  }
};

class SignInProviderUserTest : public resolvers::testing::ResolverTest {
 protected:
  // The base fixture is set up first and torn down last. The sink is a plain pointer to a member
  // of this fixture, so TearDown resets it before the stream is destroyed; otherwise later
  // diagnostics would write to a dead object.
  void SetUp() override {
    ResolverTest::SetUp();
    db::SetDiagnosticSink(&db_log_);
  }
  void TearDown() override {
    db::SetDiagnosticSink(nullptr);
    ResolverTest::TearDown();
  }

  static http::Request Callback() {
    http::Request r;
    r.method = "GET";
    r.target = r.path = "/oauth_callback/google";
    r.headers.Add("Host", "auth.example.com");
    return r;
  }
  // Returns views and not copies, so the result is to be read while the context is alive.
  static std::vector<std::string_view> SetCookies(const http::Context& c) {
    return c.response().headers.GetAll("Set-Cookie");
  }

  std::ostringstream db_log_;
};

// The common starting profile; tests that need another address copy it and change the copy.
const ProviderProfile kAda{.email = "ada@example.com", .first_name = "Ada", .last_name = "L", .image = "i"};

TEST_F(SignInProviderUserTest, SavesAndSignsIn) {
  http::Context ctx(Callback(), nullptr);
  ASSERT_TRUE(SignInProviderUser(ctx, kAda, SignupMethod::kGoogle, 1'800'000'000));
  auto user = db::Mgr->GetUserByEmail("ada@example.com");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->SignupMethod, "google");
  EXPECT_EQ(user->EmailVerifiedAt, 1'800'000'000);
  // The session store is keyed by the user's ID as decimal text, so the ID has to come from the
  // saved row.
  EXPECT_FALSE(session::GetToken(std::to_string(user->ID)).empty());
  ASSERT_EQ(SetCookies(ctx).size(), 1u);
  // A JWT starts with "ey", the base64 form of the opening of a JSON object, so this checks that
  // the cookie carries a token without fixing its contents.
  EXPECT_TRUE(SetCookies(ctx)[0].starts_with("keyvane=ey")) << SetCookies(ctx)[0];
}

// A password account whose address nobody proved (a sign-up with email
// verification off) loses its password and every session to the provider's
// sign-in; one whose address a link proved keeps both. Either way the
// provider's address is matched in lower case and is proven afterwards.
TEST_F(SignInProviderUserTest, APasswordOnAnAddressNobodyProvedEndsWithItsSessions) {
  struct Case {
    const char* email;
    bool proven;
  } cases[] = {{"squatted@example.com", false}, {"proven@example.com", true}};
  // Both cases run against the same database, one after the other, which is why the user count is
  // checked only after the loop.
  for (const Case& c : cases) {
    const db::User existing = SeedUser(c.email, "someone's password");
    if (c.proven) { ASSERT_TRUE(db::Mgr->RecordEmailProof({existing.ID, c.email, 10, "link"})); }
    // Logging in before the import provides the earlier session whose fate is checked below.
    const std::string earlier = LogIn(existing);
    ProviderProfile profile = kAda;
    profile.email = c.email;
    profile.email[0] = static_cast<char>(std::toupper(profile.email[0]));

    http::Context ctx(Callback(), nullptr);
    ASSERT_TRUE(SignInProviderUser(ctx, profile, SignupMethod::kGoogle, 1'800'000'000)) << c.email;
    const db::User after = *db::Mgr->GetUserByEmail(c.email);
    EXPECT_EQ(after.ID, existing.ID) << c.email;
    EXPECT_EQ(after.Password.empty(), !c.proven) << c.email;
    // The result wraps an optional: value_or turns a store error into "no session", and has_value
    // then tells a live session from an ended one. `live` must equal `proven`, just as the
    // password survives only then.
    const bool live = session::UseSession(std::to_string(existing.ID), SidOf(earlier), 1'800'000'000)
                          .value_or(std::nullopt)
                          .has_value();
    EXPECT_EQ(live, c.proven) << c.email;
    // In the proven case this replaces the link's proof from time 10; in the other it is the first
    // proof recorded by the test.
    EXPECT_EQ(*db::Mgr->GetEmailProof(existing.ID),
              (db::EmailProof{existing.ID, c.email, 1'800'000'000, "google"}))
        << c.email;
  }
  // One row per seeded account: the capitals in the profile must not have created a third or
  // fourth user.
  EXPECT_EQ(db::Mgr->GetUsers()->size(), 2u);
}

// An account stored with the provider's capitals, before its addresses were
// lowered, is still found, and its row takes the lower case.
TEST_F(SignInProviderUserTest, AnAccountStoredInCapitalsIsMovedToLowerCase) {
  // The only row is stored with capitals, so the lookup in lower case misses and the second one,
  // by the provider's spelling, has to find it.
  const db::User old = SeedUser("Ada@Example.com", "", "google");
  ProviderProfile profile = kAda;
  profile.email = "Ada@Example.com";
  http::Context ctx(Callback(), nullptr);
  ASSERT_TRUE(SignInProviderUser(ctx, profile, SignupMethod::kGoogle, 1'800'000'000));
  auto users = db::Mgr->GetUsers();
  ASSERT_TRUE(users);
  // One row with the old ID shows that the account was moved; a save by the new address would have
  // left two. The creation time must survive the move as well.
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ(users->front().ID, old.ID);
  EXPECT_EQ(users->front().Email, "ada@example.com");
  EXPECT_EQ(users->front().CreatedAt, old.CreatedAt);
}

// Only the address is cleared, the names stay, so it is the missing address alone that stops the
// import, before a user is stored or a cookie set.
TEST_F(SignInProviderUserTest, AProfileWithoutAddressSignsInNobody) {
  http::Context ctx(Callback(), nullptr);
  ProviderProfile nameless = kAda;
  nameless.email.clear();
  auto signed_in = SignInProviderUser(ctx, nameless, SignupMethod::kGithub, 1'800'000'000);
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().message(), messages::kProviderNoEmail);
  auto users = db::Mgr->GetUsers();
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->empty());
  EXPECT_TRUE(SetCookies(ctx).empty());
}

// A lookup that fails for another reason than "record not found" is no new
// user: saving would replace the existing user's password and methods.
TEST_F(SignInProviderUserTest, AFailedLookupEndsTheImport) {
  auto manager = std::make_unique<UnreachableManager>();
  // Ownership passes to db::Mgr on the next line; the raw pointer stays usable for reading the
  // counter as long as the global holds this manager.
  UnreachableManager* down = manager.get();
  db::Mgr = std::move(manager);
  http::Context ctx(Callback(), nullptr);
  auto signed_in = SignInProviderUser(ctx, kAda, SignupMethod::kGoogle, 1'800'000'000);
  ASSERT_FALSE(signed_in);
  // The lookup's own message must come through unchanged, and the zero count shows that the import
  // stopped before the save.
  EXPECT_EQ(signed_in.error().message(), "connection refused");
  EXPECT_EQ(down->saves, 0);
  EXPECT_TRUE(SetCookies(ctx).empty());
}

TEST_F(SignInProviderUserTest, AnUnwritableSessionStoreFailsTheSignIn) {
  // A Redis store whose server is gone.
  auto options = redis::ParseURL("redis://127.0.0.1:1/0");
  ASSERT_TRUE(options);
  // Creating the client succeeds although nothing answers at the address, so the failure appears
  // only when the session is to be written.
  auto client = redis::Client::Create(*options);
  ASSERT_TRUE(client);
  // Clears whatever stores the fixture had set, so that the Redis one is the only place a session
  // could go.
  session::SessionStoreObj = {};
  session::SessionStoreObj.redis_store = std::make_shared<session::RedisStore>(std::move(*client));

  http::Context ctx(Callback(), nullptr);
  // The user is new, so there are no sessions to end first; the store is first needed when the
  // sign-in begins, and its failure must leave no cookie.
  auto signed_in = SignInProviderUser(ctx, kAda, SignupMethod::kGoogle, 1'800'000'000);
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().message(), messages::kSessionStoreUnavailable);
  EXPECT_TRUE(SetCookies(ctx).empty());
}

// The configuration is checked before the code is used, so neither call sends a request and the
// test needs no network.
TEST_F(SignInProviderUserTest, AnAbsentConfigurationIsAnError) {
  oauth::OAuthProvider = {};
  http::Context ctx(Callback(), nullptr);
  auto google = processGoogleUserInfo("code", ctx);
  ASSERT_FALSE(google);
  EXPECT_EQ(google.error().message(), messages::kProviderNotConfigured);
  auto github = processGithubUserInfo("code", ctx);
  ASSERT_FALSE(github);
  EXPECT_EQ(github.error().message(), messages::kProviderNotConfigured);
}

}  // namespace
}  // namespace keyvane::handlers
