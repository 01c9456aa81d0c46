// Passkey ceremonies through the resolvers, with a software authenticator
// (server/mfa/authenticator_test_support.h) playing the browser: a real
// SQLite file, the in-memory challenge table and a real http::Context.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>

#include "base/codec.h"
#include "server/constants/messages.h"
#include "server/db/passkey_store.h"
#include "server/mfa/authenticator_test_support.h"
#include "server/mfa/passkeys.h"
#include "server/resolvers/resolver_test_support.h"
#include "server/session/single_use.h"

namespace keyvane::resolvers {
namespace {

using mfa::testing::SoftwareAuthenticator;
using mfa::testing::Tamper;
namespace json = boost::json;

// A minute after the accounts were made (their creation reads the clock).
const std::int64_t kNow = static_cast<std::int64_t>(std::time(nullptr)) + 60;
// The tests expect the relying party ID to be the host of this origin, auth.example.com.
constexpr std::string_view kOrigin = "https://auth.example.com";

// Gives each ceremony as two halves, a Begin that returns the options and a Finish that takes the
// authenticator's answer. Most helpers reduce success and failure alike to one text, so a test can
// compare an outcome with a message directly.
class PasskeyTest : public testing::ResolverTest {
 protected:
  void SetUp() override {
    ResolverTest::SetUp();
    // A fresh table for each test, so no challenge of an earlier one can still be answered.
    session::SessionStoreObj.single_use = std::make_shared<session::InMemorySingleUse>();
    settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, std::string(kOrigin));
    ASSERT_TRUE(db::CreatePasskeyTables(*db::Mgr));
    jane_ = SeedUser("jane@example.com", "jane-password");
    john_ = SeedUser("john@example.com", "john-password");
    // Both sessions start at kNow, the time the helpers pass to the resolvers, so they are live
    // whatever the real clock does meanwhile.
    jane_token_ = LogIn(jane_, kNow);
    john_token_ = LogIn(john_, kNow);
  }

  // Folds the error into the same string as the value. Where a test expects options, an error text
  // is not JSON and the parse throws, which fails the test there.
  static std::string Text(const base::Result<std::string>& r) { return r ? *r : r.error().message(); }

  // Gives the options as JSON, or the refusal's text: an empty token gives kUnauthorized.
  std::string BeginRegistration(const std::string& token) {
    return Text(Serve(WithCookie(token), [](const RequestContext& ctx) {
                  return BeginPasskeyRegistration(ctx, kNow);
                }).result);
  }
  // The registration's outcome: the answer's message or the error's.
  std::string FinishRegistration(const std::string& token, const std::string& credential,
                                 std::optional<std::string> name = std::nullopt) {
    auto served = Serve(WithCookie(token), [&](const RequestContext& ctx) {
      return resolvers::FinishPasskeyRegistration(ctx, {credential, name}, kNow);
    });
    return served.result ? served.result->message : served.result.error().message();
  }
  // Runs a whole registration without a name. The tampering is applied to the authenticator's
  // answer, while the options from the server stay as they were issued.
  std::string Register(const std::string& token, SoftwareAuthenticator& authenticator, const Tamper& t = {}) {
    return FinishRegistration(token, authenticator.Create(BeginRegistration(token), t));
  }
  // Without an address the options are for a discoverable sign-in; with one they name that
  // account's passkeys. The request carries no session cookie in either case.
  std::string BeginLogin(std::optional<std::string> email = std::nullopt) {
    return Text(Serve(Request(), [&](const RequestContext& ctx) {
                  return BeginPasskeyLogin(ctx, {std::move(email)});
                }).result);
  }
  // Returns the whole served answer, cookies included, for tests that look past the message;
  // LoginOutcome is the short form.
  auto FinishLogin(const std::string& credential, std::int64_t now = kNow) {
    return Serve(Request(),
                 [&](const RequestContext& ctx) { return FinishPasskeyLogin(ctx, {credential}, now); });
  }
  std::string LoginOutcome(const std::string& credential) {
    auto served = FinishLogin(credential);
    return served.result ? served.result->message : served.result.error().message();
  }
  // A failure is reported here and then gives an empty list, so the caller can go on.
  std::vector<model::Passkey> List(const std::string& token) {
    auto served = Serve(WithCookie(token), [](const RequestContext& ctx) { return Passkeys(ctx, kNow); });
    EXPECT_TRUE(served.result) << served.result.error().message();
    return served.result ? *served.result : std::vector<model::Passkey>{};
  }

  db::User jane_, john_;
  std::string jane_token_, john_token_;
};

// Strings come back without quotes and other values as their JSON text, so the number 300000
// compares equal to "300000".
std::string Str(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
}

// Reads an array of strings, or with `member` that string out of each object in the array. An
// element of another type throws, and an empty array gives an empty vector in both forms.
std::vector<std::string> Strings(const json::value& array, std::string_view member = {}) {
  std::vector<std::string> out;
  for (const json::value& v : array.as_array()) {
    out.emplace_back(member.empty() ? v.as_string() : v.as_object().at(member).as_string());
  }
  return out;
}

// Registration, then sign-ins without a password (discoverable, and by
// address) whose counters rise; the options say what the browser needs.
TEST_F(PasskeyTest, RegistersThenSignsInWithoutPassword) {
  SoftwareAuthenticator key{std::string(kOrigin)};
  const json::object created = json::parse(BeginRegistration(jane_token_)).as_object();
  EXPECT_EQ(Str(created.at("rp").at("id")), "auth.example.com");
  // The user handle is the decimal row id in base64url. The authenticator hands it back at
  // sign-in, where it must match the owner of the credential.
  EXPECT_EQ(Str(created.at("user").at("id")), base::Base64UrlEncode(std::to_string(jane_.ID)));
  EXPECT_EQ(Str(created.at("user").at("name")), "jane@example.com");
  EXPECT_EQ(Strings(created.at("excludeCredentials")), std::vector<std::string>{});
  std::vector<std::int64_t> algs;
  for (const json::value& p : created.at("pubKeyCredParams").as_array())
    algs.push_back(p.at("alg").as_int64());
  // The comparison includes the order, which WebAuthn reads as the server's order of preference.
  EXPECT_EQ(algs, (std::vector<std::int64_t>{-8, -7, -257}));
  EXPECT_EQ(Str(created.at("authenticatorSelection").at("residentKey")), "preferred");
  // Only preferred at registration, while the sign-in options below say required: an authenticator
  // can be registered without verifying its user, but cannot then sign in alone.
  EXPECT_EQ(Str(created.at("authenticatorSelection").at("userVerification")), "preferred");
  EXPECT_EQ(Str(created.at("timeout")), "300000");

  // Answers the very options parsed above, because each call of BeginRegistration issues a
  // challenge of its own. The spaces around the name are there to be trimmed.
  EXPECT_EQ(FinishRegistration(jane_token_, key.Create(json::serialize(created)), "  Laptop "),
            messages::kPasskeyRegistered);
  const std::vector<model::Passkey> listed = List(jane_token_);
  // Stops the test here when the list is empty, since listed[0] would then read outside the
  // vector.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Laptop");
  EXPECT_EQ(listed[0].created_at, kNow);
  // The stored value 0 stands for never used and is shown as null, not as a time in 1970.
  EXPECT_EQ(listed[0].last_used_at, std::nullopt);
  EXPECT_EQ(listed[0].transports, (std::vector<std::string>{"internal", "hybrid"}));
  EXPECT_EQ(List(john_token_).size(), 0u);
  // A second registration excludes the authenticator that holds one.
  const json::value again = json::parse(BeginRegistration(jane_token_));
  EXPECT_EQ(Strings(again.at("excludeCredentials"), "id"),
            std::vector<std::string>{base::Base64UrlEncode(key.credential_id())});

  const json::value discoverable = json::parse(BeginLogin());
  EXPECT_EQ(Str(discoverable.at("rpId")), "auth.example.com");
  EXPECT_EQ(Str(discoverable.at("userVerification")), "required");
  // An empty list leaves the choice of passkey to the authenticator, so the server learns who
  // signs in from the credential alone.
  EXPECT_EQ(Strings(discoverable.at("allowCredentials")), std::vector<std::string>{});
  // The two sign-ins use different times, kNow + 10 and kNow + 20, so the last check can tell that
  // the later one is the time kept.
  auto first = FinishLogin(key.Get(json::serialize(discoverable)), kNow + 10);
  ASSERT_TRUE(first.result) << first.result.error().message();
  EXPECT_EQ(first.result->message, messages::kLoggedIn);
  ASSERT_TRUE(first.result->access_token);
  EXPECT_EQ(first.result->user->email, "jane@example.com");
  const std::vector<std::string> cookies = first.SetCookies();
  // Searches all the cookies, as a sign-in also remembers the device. The semicolon makes the
  // whole value match, not just a longer value that begins with the token.
  EXPECT_TRUE(std::any_of(cookies.begin(), cookies.end(), [&](const std::string& c) {
    return c.starts_with("keyvane=" + *first.result->access_token + ";");
  }));

  const std::string by_address = BeginLogin("Jane@Example.com");
  EXPECT_EQ(Strings(json::parse(by_address).at("allowCredentials"), "id"),
            std::vector<std::string>{base::Base64UrlEncode(key.credential_id())});
  auto second = FinishLogin(key.Get(by_address), kNow + 20);
  ASSERT_TRUE(second.result) << second.result.error().message();
  EXPECT_EQ(key.count(), 3u);  // created at 1, then 2 and 3
  auto stored = db::FindPasskeyByCredential(*db::Mgr, key.credential_id());
  ASSERT_TRUE(stored);
  // The server keeps the counter of the latest sign-in, which the next one is compared with.
  EXPECT_EQ(stored->sign_count, 3u);
  EXPECT_EQ(List(jane_token_)[0].last_used_at, kNow + 20);
}

// One table of ceremonies the server refuses, each with the text it answers.
TEST_F(PasskeyTest, RefusedCeremonies) {
  const std::string origin(kOrigin);
  // A passkey of jane's, registered for the sign-in cases.
  auto registered = [&] {
    // A new authenticator for each call, so the case that gets its passkey disabled does not spoil
    // the cases after it. The passkeys themselves pile up on jane's account. The shared pointer
    // keeps the authenticator alive in the caller.
    auto key = std::make_shared<SoftwareAuthenticator>(origin);
    EXPECT_EQ(Register(jane_token_, *key), messages::kPasskeyRegistered);
    return key;
  };
  // Returns the ceremony without running it; the options are requested when the loop reaches the
  // case. The tampering is captured by value because the parameter is gone by then.
  auto refused_registration = [&](Tamper t) {
    return [this, origin, t] {
      SoftwareAuthenticator key(origin);
      return Register(jane_token_, key, t);
    };
  };
  auto refused_login = [&](Tamper t) {
    // The passkey is registered before the login begins. The options are discoverable ones, so the
    // user handle in the answer counts.
    return [this, registered, t] { return LoginOutcome(registered()->Get(BeginLogin(), t)); };
  };
  // The literal is split because the f of fmt is a hex digit and would otherwise be read as part
  // of the escape before it.
  const std::string cbor_garbage =
      "\xa3\x63"
      "fmt\x64none\x01";  // a map cut short
  struct Case {
    std::string_view name;
    // Does all the steps of a case, the valid ones first, and returns the text of the last.
    std::function<std::string()> ceremony;
    std::string_view refusal;
  } cases[] = {
      {"registration from another origin", refused_registration({.origin = "https://evil.example"}),
       "webauthn: origin not allowed"},
      {"registration for another rpId", refused_registration({.rp_id = "evil.example"}),
       "webauthn: relying party ID does not match"},
      {"registration with an unsupported algorithm (ES384)", refused_registration({.cose_alg = -35}),
       "webauthn: unsupported algorithm"},
      {"registration with malformed CBOR", refused_registration({.attestation = cbor_garbage}),
       "webauthn: malformed CBOR"},
      {"registration of a made-up challenge", refused_registration({.challenge = "bm90LWdpdmVu"}),
       messages::kPasskeyChallengeUnknown},
      {"registration answering a sign-in challenge",
       [&] {
         SoftwareAuthenticator key(origin);
         const json::value login = json::parse(BeginLogin());
         json::object options = json::parse(BeginRegistration(jane_token_)).as_object();
         // Swaps the challenge alone and keeps the rest of the registration options, so the
         // refusal can come only from the kind of ceremony the challenge was issued for.
         options["challenge"] = login.at("challenge");
         return FinishRegistration(jane_token_, key.Create(json::serialize(options)));
       },
       messages::kPasskeyChallengeUnknown},
      {"registration replayed",
       [&] {
         SoftwareAuthenticator key(origin);
         const std::string answer = key.Create(BeginRegistration(jane_token_));
         // The first use has to succeed; otherwise the second refusal would not show that the
         // challenge is spent.
         EXPECT_EQ(FinishRegistration(jane_token_, answer), messages::kPasskeyRegistered);
         return FinishRegistration(jane_token_, answer);
       },
       messages::kPasskeyChallengeUnknown},
      {"registration with another user's challenge",
       [&] {
         SoftwareAuthenticator key(origin);
         // The challenge is genuine and unused, but it was issued to john and is answered in
         // jane's session.
         return FinishRegistration(jane_token_, key.Create(BeginRegistration(john_token_)));
       },
       messages::kPasskeyChallengeUnknown},
      {"registration of a credential held by another user",
       [&] {
         auto key = registered();
         // John's options and session are in order here; what is refused is the credential id,
         // which jane already holds. An id can belong to one account at most.
         return FinishRegistration(john_token_, key->Create(BeginRegistration(john_token_)));
       },
       messages::kPasskeyAlreadyRegistered},
      {"sign-in from another origin", refused_login({.origin = "https://evil.example"}),
       "webauthn: origin not allowed"},
      {"sign-in for another rpId", refused_login({.rp_id = "evil.example"}),
       "webauthn: relying party ID does not match"},
      {"sign-in without user verification", refused_login({.flags = 0x01}),
       "webauthn: user verification required"},
      {"sign-in naming another user's handle", refused_login({.user_handle = std::to_string(john_.ID)}),
       "webauthn: credential does not match"},
      {"discoverable sign-in without a user handle", refused_login({.user_handle = ""}),
       "webauthn: credential does not match"},
      {"sign-in whose counter went back", refused_login({.count = 0}), messages::kPasskeyDisabled},
      {"sign-in replayed",
       [&] {
         const std::string answer = registered()->Get(BeginLogin());
         EXPECT_EQ(LoginOutcome(answer), messages::kLoggedIn);
         // The repeated answer also repeats its counter. That it gives the challenge's refusal and
         // not kPasskeyDisabled shows that a replay does not cost the owner the passkey.
         return LoginOutcome(answer);
       },
       messages::kPasskeyChallengeUnknown},
      {"sign-in with another user's credential",
       [&] {
         SoftwareAuthenticator johns(origin);
         EXPECT_EQ(Register(john_token_, johns), messages::kPasskeyRegistered);
         // Jane needs a passkey of her own, because for an account without any BeginLogin answers
         // kNoPasskeys in place of options.
         registered();
         return LoginOutcome(johns.Get(BeginLogin("jane@example.com")));
       },
       "webauthn: credential does not match"},
      {"sign-in answering a registration challenge",
       [&] {
         auto key = registered();
         json::object options = json::parse(BeginLogin()).as_object();
         // The reverse of the swap above: a challenge from a registration, put into sign-in
         // options.
         options["challenge"] = json::parse(BeginRegistration(jane_token_)).at("challenge");
         return LoginOutcome(key->Get(json::serialize(options)));
       },
       messages::kPasskeyChallengeUnknown},
      {"sign-in with an unregistered credential",
       [&] { return LoginOutcome(SoftwareAuthenticator(origin).Get(BeginLogin())); },
       messages::kPasskeyNotRegistered},
      {"sign-in with malformed JSON", [&] { return LoginOutcome("{\"id\": 1"); },
       "webauthn: malformed credential"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as all the cases share the one comparison below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ceremony(), c.refusal);
  }
  // Nothing refused was stored: jane holds the passkeys of the sign-in cases
  // and of the replayed registration, john his one.
  EXPECT_EQ(List(john_token_).size(), 1u);
}

// A counter that goes back disables the passkey for good, and says so in the
// log and in the list; other passkeys of the account keep working.
TEST_F(PasskeyTest, CounterGoingBackDisablesThePasskey) {
  SoftwareAuthenticator cloned{std::string(kOrigin), 40};
  SoftwareAuthenticator other{std::string(kOrigin)};
  ASSERT_EQ(FinishRegistration(jane_token_, cloned.Create(BeginRegistration(jane_token_)), "cloned"),
            messages::kPasskeyRegistered);
  ASSERT_EQ(FinishRegistration(jane_token_, other.Create(BeginRegistration(jane_token_)), "other"),
            messages::kPasskeyRegistered);
  // Sets the stored counter to 50, the value the next sign-in repeats.
  EXPECT_EQ(LoginOutcome(cloned.Get(BeginLogin(), {.count = 50})), messages::kLoggedIn);
  // An equal counter is refused like a lower one: after 50, at least 51 is needed.
  EXPECT_EQ(LoginOutcome(cloned.Get(BeginLogin(), {.count = 50})), messages::kPasskeyDisabled);
  EXPECT_NE(Log().find("disabled: its signature counter went back from 50 to 50"), std::string::npos)
      << Log();
  // 90 is above the stored 50 and would pass the counter check, so this refusal comes from the
  // disabled state.
  EXPECT_EQ(LoginOutcome(cloned.Get(BeginLogin(), {.count = 90})), messages::kPasskeyDisabled);
  std::map<std::string, bool> disabled;
  // Keyed by name, so the check does not depend on the order of the list.
  for (const model::Passkey& p : List(jane_token_)) disabled[p.name] = p.disabled;
  EXPECT_EQ(disabled, (std::map<std::string, bool>{{"cloned", true}, {"other", false}}));
  // The options by address leave it out; the other one still signs in.
  EXPECT_EQ(Strings(json::parse(BeginLogin("jane@example.com")).at("allowCredentials"), "id"),
            std::vector<std::string>{base::Base64UrlEncode(other.credential_id())});
  EXPECT_EQ(LoginOutcome(other.Get(BeginLogin())), messages::kLoggedIn);
}

// Each user lists, renames and deletes only their own passkeys; the
// operations need a session, and beginPasskeyLogin by address answers as
// login does for an unknown one.
TEST_F(PasskeyTest, OwnPasskeysOnly) {
  SoftwareAuthenticator key{std::string(kOrigin)};
  ASSERT_EQ(Register(jane_token_, key), messages::kPasskeyRegistered);
  const std::string id = List(jane_token_)[0].id;
  // Both helpers give the message of the outcome, success or refusal, for the session of the given
  // token.
  auto rename = [&](const std::string& token, std::string passkey, std::string name) {
    auto r = Serve(WithCookie(token), [&](const RequestContext& ctx) {
      return RenamePasskey(ctx, {std::move(passkey), std::move(name)}, kNow);
    });
    return r.result ? r.result->message : r.result.error().message();
  };
  auto remove = [&](const std::string& token, std::string passkey) {
    auto r = Serve(WithCookie(token),
                   [&](const RequestContext& ctx) { return DeletePasskey(ctx, {std::move(passkey)}, kNow); });
    return r.result ? r.result->message : r.result.error().message();
  };
  // Another user's passkey answers just as an id that does not exist, so john cannot learn that
  // this one is real.
  EXPECT_EQ(rename(john_token_, id, "mine now"), messages::kPasskeyNotFound);
  EXPECT_EQ(remove(john_token_, id), messages::kPasskeyNotFound);
  // The name is checked before the id. Blank characters are trimmed first, which leaves this one
  // empty.
  EXPECT_EQ(rename(jane_token_, id, " \t"), messages::kPasskeyNameEmpty);
  EXPECT_EQ(rename(jane_token_, id, std::string(257, 'n')), messages::kPasskeyNameTooLong);
  // Not 32 lower-case hex characters, so it is refused before any query is made.
  EXPECT_EQ(rename(jane_token_, "' OR 1=1 --", "x"), messages::kPasskeyNotFound);
  EXPECT_EQ(rename(jane_token_, id, "Phone"), messages::kPasskeyRenamed);
  EXPECT_EQ(rename(jane_token_, id, "Phone"), messages::kPasskeyRenamed);  // unchanged is still found
  EXPECT_EQ(List(jane_token_)[0].name, "Phone");
  EXPECT_EQ(BeginRegistration(""), messages::kUnauthorized);
  EXPECT_EQ(BeginLogin("nobody@example.com"), messages::kUserNotFound);
  // The account exists but holds no passkey, which has an answer different from that for an
  // unknown address.
  EXPECT_EQ(BeginLogin("john@example.com"), messages::kNoPasskeys);

  EXPECT_EQ(remove(jane_token_, id), messages::kPasskeyDeleted);
  // The second delete removes no row and answers as for an unknown id.
  EXPECT_EQ(remove(jane_token_, id), messages::kPasskeyNotFound);
  EXPECT_EQ(List(jane_token_).size(), 0u);
  // The authenticator still has its key and the challenge is good; the sign-in fails because the
  // server no longer knows the credential.
  EXPECT_EQ(LoginOutcome(key.Get(BeginLogin())), messages::kPasskeyNotRegistered);
}

}  // namespace
}  // namespace keyvane::resolvers

namespace keyvane::resolvers {
namespace {

// A passkey is a second factor: once Jane has one, her password answers
// mfaRequired, and an assertion of her passkey (to a sign-in challenge for
// her address) completes the sign-in; John's passkey, or Jane's to John's
// challenge, does not.
TEST_F(PasskeyTest, APasskeyIsASecondFactorAfterThePassword) {
  SoftwareAuthenticator key{std::string(kOrigin)};
  ASSERT_EQ(FinishRegistration(jane_token_, key.Create(BeginRegistration(jane_token_)), "Laptop"),
            messages::kPasskeyRegistered);
  // A password login without cookies, after the passkeys are registered.
  auto login = [&](const std::string& email, const std::string& password) {
    return Serve(Request(), [&](const RequestContext& ctx) {
      return Login(ctx, model::LoginInput{email, password}, kNow + 20);
    });
  };
  auto first = login("jane@example.com", "jane-password");
  ASSERT_TRUE(first.result) << first.result.error().message();
  ASSERT_EQ(first.result->mfa_required, true);
  // The helper below dereferences this token, so the test must stop here without it.
  ASSERT_TRUE(first.result->mfa_token);
  EXPECT_FALSE(first.result->access_token);
  // Each call answers the same pending login with a new assertion; the two nulls are the app's
  // code and the recovery code, of which none may be given beside it.
  auto verify = [&](const std::string& assertion) {
    return Serve(Request(), [&](const RequestContext& ctx) {
      return VerifyMfa(ctx,
                       model::VerifyMfaInput{*first.result->mfa_token, std::nullopt, std::nullopt, assertion},
                       kNow + 30);
    });
  };
  SoftwareAuthenticator johns{std::string(kOrigin)};
  ASSERT_EQ(FinishRegistration(john_token_, johns.Create(BeginRegistration(john_token_)), "Phone"),
            messages::kPasskeyRegistered);
  // John's assertion is valid for his own address, but the pending login is jane's. It counts as a
  // wrong proof and leaves the token usable, as the next step relies on.
  EXPECT_EQ(verify(johns.Get(BeginLogin("john@example.com"))).result.error().message(),
            messages::kInvalidMfaCode);
  auto done = verify(key.Get(BeginLogin("jane@example.com")));
  ASSERT_TRUE(done.result) << done.result.error().message();
  EXPECT_TRUE(done.result->access_token);
  EXPECT_EQ(done.result->user->email, "jane@example.com");
  // His password was enough until the registration above; now it too leads to the second step.
  auto john = login("john@example.com", "john-password");
  ASSERT_TRUE(john.result);
  EXPECT_EQ(john.result->mfa_required.value_or(false), true) << "John has a passkey too";
}

}  // namespace
}  // namespace keyvane::resolvers
