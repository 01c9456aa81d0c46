// verifyEmail and resendVerifyEmail.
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
#include "server/tokens/verification_token.h"

namespace keyvane::resolvers {
namespace {

// Fixed, so that token ages can be set to the second around the 1800 seconds a token lives.
constexpr std::int64_t kNow = 1'750'000'000;

// The real Manager, except that the verification time cannot be written.
class StampRefused : public testing::FaultyManager {
 public:
  using FaultyManager::FaultyManager;
  // The text is compared in the test below, which expects the store's error to reach the caller
  // unchanged.
  base::Status UpdateVerificationTime(std::int64_t, std::uint64_t) override {
    return base::Fail("attempt to write a readonly database");
  }
};

// Verify and Resend return the whole served answer, because a refusal must also set no cookie.
class VerifyEmailTest : public testing::AccountTest {
 protected:
  // Stores a pending request for `email` whose token was made at `made_at`.
  static std::string Pending(const std::string& email, std::string_view identifier = "basic_auth_signup",
                             std::int64_t made_at = kNow) {
    auto token = tokens::CreateVerificationToken(email, identifier, testing::kHost, made_at);
    EXPECT_TRUE(token);
    Store(email, *token, identifier, made_at);
    return *token;
  }
  // Takes any text as the token, so a test can store one that was signed under another key or is
  // no token at all.
  static void Store(const std::string& email, const std::string& token,
                    std::string_view identifier = "basic_auth_signup", std::int64_t made_at = kNow) {
    db::VerificationRequest request;
    request.Email = email;
    request.Token = token;
    request.Identifier = identifier;
    // The same 30 minutes as the token's own life. VerifyEmailToken does not compare this field
    // itself; it leaves the age of the link to VerifyVerificationToken.
    request.ExpiresAt = made_at + 1800;
    EXPECT_TRUE(db::Mgr->AddVerification(request));
  }
  static auto Verify(std::string token, std::int64_t now) {
    model::VerifyEmailInput input{std::move(token)};
    return Serve(Request(), [&](const RequestContext& ctx) { return VerifyEmail(ctx, input, now); });
  }
  static auto Resend(std::string email, std::int64_t now = kNow) {
    model::ResendVerifyEmailInput input{std::move(email)};
    return Serve(Request(), [&](const RequestContext& ctx) { return ResendVerifyEmail(ctx, input, now); });
  }
  // A failed read also comes back as nullopt, so an absent request and a store error look the same
  // here.
  static std::optional<db::VerificationRequest> RequestOf(const std::string& email) {
    auto found = db::Mgr->GetVerificationByEmail(email);
    return found ? std::optional(*found) : std::nullopt;
  }
  // The token in the link of a verification mail.
  static std::string MailedToken(const test_support::SinkMessage& mail) {
    // The matches point into mail.body, so the token is copied out with str() before returning.
    // Without a match `m` is empty and the answer is "".
    std::smatch m;
    const std::regex link("href=\"https://auth\\.example\\.com:8080/verify_email\\?token=([^\"]*)\"");
    EXPECT_TRUE(std::regex_search(mail.body, m, link)) << mail.body;
    return m.size() > 1 ? m[1].str() : "";
  }
  // Nothing listens on the free port, yet creating the client succeeds, so the failure comes only
  // when a session is written. Resetting redis_store brings the in-memory store back.
  static void MakeSessionStoreUnwritable() {
    auto options = redis::ParseURL("redis://127.0.0.1:" + std::to_string(redis::testing::FreePort()) + "/0");
    auto client = redis::Client::Create(*options);
    ASSERT_TRUE(client);
    session::SessionStoreObj.redis_store = std::make_shared<session::RedisStore>(std::move(*client));
  }
};

TEST_F(VerifyEmailTest, VerifiesSignsInAndWorksOnce) {
  // The final 0 seeds the address as unverified, so the time found later must come from this
  // verification.
  const db::User jane = SeedUser("jane@example.com", "pw", "basic_auth", 0);
  const std::string id = std::to_string(jane.ID);
  const std::string token = Pending("jane@example.com");
  // Ten seconds after the token was made, so the expected times cannot be confused with the time
  // of its creation.
  const std::int64_t at = kNow + 10;

  auto served = Verify(token, at);
  ASSERT_TRUE(served.result) << served.result.error().message();
  const model::AuthResponse& r = *served.result;
  EXPECT_EQ(r.message, messages::kEmailVerified);
  // The access token lives one hour from the verification, not from the mailing of the link.
  EXPECT_EQ(r.access_token_expires_at, at + 3600);
  auto access = tokens::VerifyAuthToken(r.access_token.value(), at);
  ASSERT_TRUE(access.ok());
  EXPECT_EQ(access.claims.token_type, "access_token");
  EXPECT_EQ(access.claims.id, id);
  ASSERT_EQ(served.SetCookies().size(), 1u);
  EXPECT_TRUE(served.SetCookies()[0].starts_with("keyvane=" + *r.access_token + ";"))
      << served.SetCookies()[0];
  // The refresh token is read from the session store under the user's id; the cookie checked above
  // carries the access token.
  auto refresh = tokens::VerifyAuthToken(session::GetToken(id), at);
  ASSERT_TRUE(refresh.ok());
  EXPECT_EQ(refresh.claims.token_type, "refresh_token");

  ASSERT_TRUE(r.user);
  EXPECT_EQ(r.user->id, id);
  EXPECT_EQ(r.user->email, "jane@example.com");
  EXPECT_EQ(r.user->signup_method, "basic_auth");
  EXPECT_EQ(r.user->email_verified_at, at) << "the time of this verification, not 0";
  EXPECT_EQ(Stored("jane@example.com").EmailVerifiedAt, at);
  EXPECT_FALSE(RequestOf("jane@example.com")) << "the request is removed";
  // Following the link is recorded as proof of the mailbox, apart from the verification time on
  // the user.
  EXPECT_EQ(*db::Mgr->GetEmailProof(jane.ID), (db::EmailProof{jane.ID, "jane@example.com", at, "link"}));

  // At kNow + 11 the token is still within its 30 minutes, so it is the removed request that makes
  // the second use fail.
  auto again = Verify(token, at + 1);
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error().message(), messages::kInvalidToken);
  EXPECT_TRUE(again.SetCookies().empty());
}

TEST_F(VerifyEmailTest, RefusedTokensChangeNothing) {
  SeedUser("jane@example.com", "pw", "basic_auth", 0);
  const std::string live = Pending("jane@example.com");
  SeedUser("expired@example.com", "pw", "basic_auth", 0);
  // Made 1801 seconds ago, so it ran out one second before kNow while its request is still stored.
  Pending("expired@example.com", "basic_auth_signup", kNow - 1801);
  // Made a second later than the stored one, so it differs from it.
  auto unstored =
      tokens::CreateVerificationToken("jane@example.com", "basic_auth_signup", testing::kHost, kNow + 1);
  SeedUser("forged@example.com", "pw", "basic_auth", 0);
  base::Result<std::string> forged;
  {
    // The other key holds only inside this block. The token is signed under it, then the former
    // setting returns and the verification below runs with the usual key.
    constants::ScopedSettings other_key;
    other_key.Set(constants::JWT_SECRET, "another secret");
    forged = tokens::CreateVerificationToken("forged@example.com", "basic_auth_signup", testing::kHost, kNow);
  }
  Store("forged@example.com", *forged);
  SeedUser("garbled@example.com", "pw", "basic_auth", 0);
  Store("garbled@example.com", "not-a-token");
  // Two tokens with the same contents and time could be equal, and then the "never stored" case
  // would use the live one.
  ASSERT_NE(*unstored, live);

  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"signed but never stored", *unstored},
      {"older than 30 minutes, request still stored", RequestOf("expired@example.com")->Token},
      {"stored, signed under another key", *forged},
      {"stored, not a token", "not-a-token"},
  };
  // The cases stop at different steps: the empty token at the first check, the unstored one at the
  // lookup, the other three at the check of the token itself. The message is the same, so a caller
  // cannot tell which step refused.
  for (const Case& c : cases) {
    auto served = Verify(c.token, kNow);
    ASSERT_FALSE(served.result) << c.name;
    EXPECT_EQ(served.result.error().message(), messages::kInvalidToken) << c.name;
    EXPECT_TRUE(served.SetCookies().empty()) << c.name;
  }
  // The refusals come before the request is consumed, so all four requests remain and no user is
  // stamped.
  for (const char* email :
       {"expired@example.com", "forged@example.com", "garbled@example.com", "jane@example.com"}) {
    EXPECT_EQ(Stored(email).EmailVerifiedAt, 0) << email;
    EXPECT_TRUE(RequestOf(email)) << email;
  }
  EXPECT_EQ(session::SessionStoreObj.in_memory_store->Size(), 0u);
}

TEST_F(VerifyEmailTest, ATokenLivesThirtyMinutesAndAResendRenewsIt) {
  StartMailSink();
  SeedUser("jane@example.com", "pw", "basic_auth", 0);
  const std::string first = Pending("jane@example.com");
  SeedUser("joe@example.com", "pw", "basic_auth", 0);
  // The last valid second is exp itself, 1800 seconds after creation; one second later, below, the
  // token is refused. Joe has a request of his own because a success uses it up, and jane's is
  // still needed.
  EXPECT_TRUE(Verify(Pending("joe@example.com"), kNow + 1800).result) << "valid up to its exp";

  auto late = Verify(first, kNow + 1801);
  ASSERT_FALSE(late.result);
  EXPECT_EQ(late.result.error().message(), messages::kInvalidToken);

  // Capitals find the request stored in lower case; an expired one renews.
  auto resent = Resend("JANE@Example.COM", kNow + 1900);
  ASSERT_TRUE(resent.result) << resent.result.error().message();
  EXPECT_EQ(resent.result->message, messages::kVerificationMailSent);
  EXPECT_TRUE(resent.SetCookies().empty());
  const db::VerificationRequest renewed = RequestOf("jane@example.com").value();
  EXPECT_EQ(renewed.Identifier, "basic_auth_signup");
  // The new 30 minutes count from the resend, not from the first mail.
  EXPECT_EQ(renewed.ExpiresAt, kNow + 1900 + 1800);

  const auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"jane@example.com"});
  EXPECT_EQ(mails[0].Header("Subject"), messages::kVerificationMailSubject);
  const std::string mailed = MailedToken(mails[0]);
  EXPECT_EQ(mailed, renewed.Token);

  // The first token has run out by now, and its request was replaced by the renewed one as well.
  auto old = Verify(first, kNow + 1901);
  ASSERT_FALSE(old.result);
  EXPECT_EQ(old.result.error().message(), messages::kInvalidToken);
  EXPECT_TRUE(Verify(mailed, kNow + 1901).result);
}

TEST_F(VerifyEmailTest, AResendKeepsTheIdentifierOfAPasswordReset) {
  StartMailSink();
  // Seeded as already verified, unlike in most tests here, so that the new time at the end can be
  // seen to replace an earlier one.
  SeedUser("jane@example.com", "pw");
  Pending("jane@example.com", "forgot_password");

  ASSERT_TRUE(Resend("jane@example.com").result);
  EXPECT_EQ(RequestOf("jane@example.com")->Identifier, "forgot_password");
  const auto mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Header("Subject"), messages::kVerificationMailSubject)
      << "a verification mail, not a reset mail";
  const std::string mailed = MailedToken(mails[0]);
  auto claims = tokens::VerifyVerificationToken(mailed, kNow);
  ASSERT_TRUE(claims.ok());
  // The identifier of the pending request travels in the token as its type. VerifyEmailToken does
  // not look at the type, so a link of this kind verifies the address too.
  EXPECT_EQ(claims.claims.token_type, "forgot_password");
  EXPECT_EQ(claims.claims.host, testing::kHost);

  auto verified = Verify(mailed, kNow + 5);
  ASSERT_TRUE(verified.result) << verified.result.error().message();
  EXPECT_EQ(verified.result->user->email_verified_at, kNow + 5) << "a verified address gets a new time";
  EXPECT_FALSE(RequestOf("jane@example.com"));
}

TEST_F(VerifyEmailTest, ResendRefusals) {
  StartMailSink();
  SeedUser("jane@example.com", "pw", "basic_auth", 0);  // a user, but no pending request
  struct Case {
    const char* name;
    const char* email;
    std::string_view error;
  } cases[] = {
      {"not an address", "jane at example.com", messages::kInvalidEmail},
      {"empty", "", messages::kInvalidEmail},
      {"user without a request", "jane@example.com", messages::kVerificationRequestNotFound},
      {"nobody", "nobody@example.com", messages::kVerificationRequestNotFound},
  };
  // A user without a request and an unknown address get the same message, so the answer does not
  // tell whether an account exists.
  for (const Case& c : cases) {
    auto served = Resend(c.email);
    ASSERT_FALSE(served.result) << c.name;
    EXPECT_EQ(served.result.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE(Mails().empty());
}

TEST_F(VerifyEmailTest, AnAddressWithoutAUserFailsWithTheStoresTextAndKeepsTheRequest) {
  // The address was changed after the mail went out.
  SeedUser("new@example.com", "pw", "basic_auth", 0);
  // The token and its request are both good, so the call gets as far as the lookup of the user.
  // That error is passed on as it is, and the request stays because it is consumed only after the
  // lookup.
  const std::string token = Pending("old@example.com");
  auto served = Verify(token, kNow);
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), messages::kRecordNotFound);
  EXPECT_TRUE(RequestOf("old@example.com"));
  EXPECT_TRUE(served.SetCookies().empty());
}

TEST_F(VerifyEmailTest, AFailedVerificationTimeFailsTheCallAndWritesNothingElse) {
  SeedUser("jane@example.com", "pw", "basic_auth", 0);
  const std::string token = Pending("jane@example.com");
  // Takes over the real Manager and passes everything else on to it, so the seeded user and
  // request remain visible.
  db::Mgr = std::make_unique<StampRefused>(std::move(db::Mgr));

  auto served = Verify(token, kNow);
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), "attempt to write a readonly database");
  EXPECT_TRUE(served.SetCookies().empty());
  EXPECT_EQ(session::SessionStoreObj.in_memory_store->Size(), 0u);
  // The request was already consumed when the stamp failed; it is here because RestoreVerification
  // put it back.
  EXPECT_TRUE(RequestOf("jane@example.com"));
  EXPECT_EQ(Stored("jane@example.com").EmailVerifiedAt, 0);
}

TEST_F(VerifyEmailTest, AFailedResendStoreFailsTheCallAndSendsNoMail) {
  StartMailSink();
  const std::string token = Pending("jane@example.com");
  // Set only after Pending, which adds a request itself and would fail too.
  Faulty().fail_add_verification = true;
  auto served = Resend("jane@example.com");
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), "database is locked");
  EXPECT_TRUE(Mails().empty());
  // A failed write must not cost the user the earlier request, as no new link was mailed to
  // replace it.
  EXPECT_EQ(RequestOf("jane@example.com")->Token, token) << "the earlier link still works";
}

TEST_F(VerifyEmailTest, AFailedSessionWriteLeavesTheLinkUsable) {
  SeedUser("jane@example.com", "pw", "basic_auth", 0);
  const std::string token = Pending("jane@example.com");
  // Done after the seeding, so that opening the session is the step that fails. By then the
  // request is consumed and the user stamped.
  MakeSessionStoreUnwritable();

  auto served = Verify(token, kNow);
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().message(), messages::kSessionStoreUnavailable);
  EXPECT_TRUE(served.SetCookies().empty());
  // The request was stored again with the same token, so the link in the mail stays good.
  EXPECT_TRUE(RequestOf("jane@example.com"));

  session::SessionStoreObj.redis_store.reset();
  // The same link works once sessions can be written again, and this time its request is gone for
  // good.
  EXPECT_TRUE(Verify(token, kNow + 1).result);
  EXPECT_FALSE(RequestOf("jane@example.com"));
}

TEST_F(VerifyEmailTest, WithoutARequestContextNothingRuns) {
  const std::string token = Pending("jane@example.com");
  // A default context carries no http::Context. The resolvers are called directly because Serve
  // would supply one.
  const RequestContext none;
  auto verified = VerifyEmail(none, {token}, kNow);
  auto resent = ResendVerifyEmail(none, {"jane@example.com"}, kNow);
  auto signed_up =
      Signup(none, {std::nullopt, std::nullopt, "joe@example.com", "pw", "pw", std::nullopt}, kNow);
  ASSERT_FALSE(verified);
  ASSERT_FALSE(resent);
  ASSERT_FALSE(signed_up);
  for (const base::Error& e : {verified.error(), resent.error(), signed_up.error()}) {
    EXPECT_EQ(e.message(), messages::kNoRequestContext);
  }
  // Neither the verification nor the resend touched the pending request, and the sign-up below
  // created no user.
  EXPECT_EQ(RequestOf("jane@example.com")->Token, token);
  EXPECT_FALSE(db::Mgr->GetUserByEmail("joe@example.com"));
}

}  // namespace
}  // namespace keyvane::resolvers
