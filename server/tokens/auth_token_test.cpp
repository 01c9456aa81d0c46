/*
 * Checks access and refresh tokens from end to end: the exact text of header and payload, the
 * expiry boundary, the error for each way a token can be refused, and the change of secrets and
 * keys. A fixture sets a fixed secret, method and URL, and the tests pass a fixed time, so whole
 * payloads can be compared as text. Signing keys and the remembered verifications outlive a single
 * test, which is why the fixture clears the keys and why several tests verify the same token again
 * after changing a setting.
 */
#include "server/tokens/auth_token.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/log_format.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/constants/scoped_settings.h"
#include "server/tokens/signing_keys.h"
#include "server/tokens/verification_token.h"

namespace keyvane::tokens {
namespace {

constexpr std::int64_t kT = 1'766'000'000;  // the pinned clock

// Pins the signing settings for a test and restores them afterwards.
class AuthTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.Set(constants::JWT_SECRET, "unit-test-secret");
    settings_.Set(constants::JWT_TYPE, "HS256");
    // With JWT_AUDIENCE unset, this URL becomes both the issuer and the audience of the tokens
    // made here.
    settings_.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "https://auth.example.com");
  }
  // The installed keys are process-wide and no part of settings_. Without this, a key left by one
  // test would let the next one sign where it expects "no signing key is installed".
  void TearDown() override { InstallSigningKeys(jwt::KeySet()); }

  static AuthToken Make(enums::TokenType type, std::int64_t now = kT) {
    base::Result<AuthToken> made = CreateAuthToken({"ann@example.com", "42"}, type, now);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and an empty token handed back.
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made.value_or(AuthToken{});
  }

  // Decodes one dot-separated part: 0 is the header, 1 the payload. For "aa.bb.cc" and index 1,
  // begin moves to 3, the next dot is at 5, and substr(3, 2) gives "bb". For the last part find
  // returns npos and substr stops at the end of the text. The token must have that many parts and
  // the part must decode, as the result is dereferenced unchecked.
  static std::string Segment(const std::string& token, int index) {
    std::size_t begin = 0;
    for (int i = 0; i < index; ++i) begin = token.find('.', begin) + 1;
    return *jwt::Base64UrlDecode(token.substr(begin, token.find('.', begin) - begin));
  }

  constants::ScopedSettings settings_;
};

TEST_F(AuthTokenTest, AccessTokenLayoutAndExpiryBoundary) {
  AuthToken access = Make(enums::TokenType::kAccessToken);
  EXPECT_EQ(access.expires_at, kT + 3600);
  EXPECT_EQ(Segment(access.token, 0),
            R"({"alg":"HS256","typ":"JWT","kid":")" + SecretKeyId("unit-test-secret") + R"("})");
  const std::string payload = Segment(access.token, 1);
  const std::string fixed =
      R"({"exp":1766003600,"token_type":"access_token","email":"ann@example.com","id":"42",)"
      R"("iss":"https://auth.example.com","sub":"42","aud":"https://auth.example.com",)"
      R"("iat":1766000000,"nbf":1766000000,"jti":")";
  // Only the prefix is compared as text, because the value of "jti" is a digest that the test does
  // not compute itself.
  EXPECT_EQ(payload.substr(0, fixed.size()), fixed);
  // Sixteen bytes are 128 bits, which at six bits a character take 22 characters without padding;
  // the other 2 are the closing quote and brace.
  EXPECT_EQ(payload.size(), fixed.size() + 22 + 2) << payload;  // 16 random bytes
  // Made alike in the same second: the same token; anything else differs in its jti.
  EXPECT_EQ(Make(enums::TokenType::kAccessToken).token, access.token);
  // Copies the value into a string because the parsed document is a temporary that ends with the
  // statement.
  auto jti = [](const std::string& token) {
    return std::string(boost::json::parse(Segment(token, 1)).at("jti").as_string());
  };
  auto in_session = CreateAuthToken({"ann@example.com", "42"}, enums::TokenType::kAccessToken, "s1", kT);
  // Each of the three differs from the first token in one input: the time, the type, the session.
  const std::string others[] = {Make(enums::TokenType::kAccessToken, kT + 1).token,
                                Make(enums::TokenType::kRefreshToken).token, in_session->token};
  for (const std::string& other : others) EXPECT_NE(jti(other), jti(access.token));

  // The boundary is inclusive: at exactly "exp" the token still passes.
  auto at_exp = VerifyAuthToken(access.token, kT + 3600);
  ASSERT_TRUE(at_exp.ok()) << at_exp.error->message();
  EXPECT_EQ(at_exp.claims.exp, kT + 3600);
  EXPECT_EQ(at_exp.claims.token_type, "access_token");
  EXPECT_EQ(at_exp.claims.email, "ann@example.com");
  EXPECT_EQ(at_exp.claims.id, "42");

  // One second later it has expired, and the claims still come back for renewal.
  auto after = VerifyAuthToken(access.token, kT + 3601);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error->message(), "token is expired by 1s");
  // This is the condition under which a caller may use the claims of a refused token.
  EXPECT_TRUE(after.error->OnlyExpired());
  EXPECT_EQ(after.claims.id, "42");
}

TEST_F(AuthTokenTest, RefreshTokenLivesAYear) {
  AuthToken refresh = Make(enums::TokenType::kRefreshToken);
  // 365 * 86400 is 31536000 seconds, so the expiry is 1797536000.
  EXPECT_EQ(refresh.expires_at, kT + 365 * 86400);
  auto v = VerifyAuthToken(refresh.token, kT + 365 * 86400);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.claims.token_type, "refresh_token");
  EXPECT_EQ(v.claims.exp, refresh.expires_at);
}

TEST_F(AuthTokenTest, SessionIdComesLastAndReadsBack) {
  for (enums::TokenType type : {enums::TokenType::kAccessToken, enums::TokenType::kRefreshToken}) {
    base::Result<AuthToken> made = CreateAuthToken({"ann@example.com", "42"}, type, "c2lkLW9mLXRlc3Q", kT);
    ASSERT_TRUE(made.has_value());
    std::string payload = Segment(made->token, 1);
    // The searched text runs from "email" to the start of "iss", which pins the neighbours of
    // "sid" on both sides: after "id" and before the registered claims.
    EXPECT_NE(payload.find(R"("email":"ann@example.com","id":"42","sid":"c2lkLW9mLXRlc3Q","iss":)"),
              std::string::npos)
        << payload;
    auto v = VerifyAuthToken(made->token, kT);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.claims.sid, "c2lkLW9mLXRlc3Q");
  }
  // A token made before sessions had ids has no "sid" and reads back empty.
  auto legacy = VerifyAuthToken(Make(enums::TokenType::kAccessToken).token, kT);
  EXPECT_EQ(legacy.claims.sid, "");
  // A "sid" of another JSON type makes the payload malformed.
  boost::json::object payload{
      {"exp", kT + 60}, {"token_type", "access_token"}, {"email", "a@b.co"}, {"id", "1"}, {"sid", 5}};
  // Signed directly with the right secret and not yet expired, so the number in "sid" is the only
  // thing left to refuse.
  auto bad = VerifyAuthToken(*jwt::Sign("HS256", payload, constants::JWT_SECRET), kT);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error->Has(jwt::kMalformed));
}

TEST_F(AuthTokenTest, AnotherSecretAndExpiredWithBadSignature) {
  AuthToken access = Make(enums::TokenType::kAccessToken);
  // The token is signed before the secret changes. Its text is the same as in the layout test,
  // which verified it, so if both run in one process this also shows that a remembered
  // verification does not hold under another secret.
  settings_.Set(constants::JWT_SECRET, "another-secret");
  auto v = VerifyAuthToken(access.token, kT);
  ASSERT_FALSE(v.ok());
  // Compares the whole set of failures, so nothing besides the signature may be reported.
  EXPECT_EQ(v.error->failures(), jwt::kSignatureInvalid);
  EXPECT_EQ(v.error->message(), "signature is invalid");

  // Expired and signed under another secret: both failures, the signature's message.
  v = VerifyAuthToken(access.token, kT + 7200);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error->Has(jwt::kExpired));
  EXPECT_TRUE(v.error->Has(jwt::kSignatureInvalid));
  // A bad signature must rule out the renewal path, even though the token has expired as well.
  EXPECT_FALSE(v.error->OnlyExpired());
  EXPECT_EQ(v.error->message(), "signature is invalid");
}

// Signs under HS384 or HS512, then sets JWT_TYPE back to HS256 before verifying. Success means
// that the method was read from the header, since the setting names another one by then.
TEST_F(AuthTokenTest, MethodComesFromTheTokenNotFromJwtType) {
  for (std::string_view alg : {"HS384", "HS512"}) {
    settings_.Set(constants::JWT_TYPE, std::string(alg));
    AuthToken token = Make(enums::TokenType::kAccessToken);
    EXPECT_EQ(Segment(token.token, 0), R"({"alg":")" + std::string(alg) + R"(","typ":"JWT","kid":")" +
                                           SecretKeyId("unit-test-secret") + R"("})");
    settings_.Set(constants::JWT_TYPE, "HS256");
    auto v = VerifyAuthToken(token.token, kT);
    EXPECT_TRUE(v.ok()) << alg << ": " << v.error->message();
  }
}

TEST_F(AuthTokenTest, JwtTypeThatCannotSignGivesAnError) {
  struct Case {
    std::string_view type, message;
  } cases[] = {
      // A key-pair method with no key installed signs nothing.
      {"RS256", "no signing key is installed"},         {"ES256", "no signing key is installed"},
      {"EdDSA", "no signing key is installed"},         {"PS384", "key is of invalid type"},
      {"none", "'none' signature type is not allowed"}, {"HS1", "signing method (alg) is unavailable."},
  };
  for (const Case& c : cases) {
    // The secret stays set and this test installs no key, so each error comes from the method
    // alone.
    settings_.Set(constants::JWT_TYPE, std::string(c.type));
    auto made = CreateAuthToken({"ann@example.com", "42"}, enums::TokenType::kAccessToken, kT);
    // Ends the test on an unexpected success, because the next line reads an error that would not
    // exist.
    ASSERT_FALSE(made.has_value()) << c.type;
    EXPECT_EQ(made.error().message(), c.message) << c.type;
  }
}

// The header of a valid token swapped for another one: the "alg" check comes
// before the signature, so each case fails with its own message.
TEST_F(AuthTokenTest, HeaderAlgorithmCases) {
  const std::string token = Make(enums::TokenType::kAccessToken).token;
  // Keeps the leading dot, so a new encoded header can be put straight in front of the old payload
  // and signature.
  const std::string rest = token.substr(token.find('.'));
  struct Case {
    std::string_view header, message;
  } cases[] = {
      {R"({"alg":"none","typ":"JWT"})", "'none' signature type is not allowed"},
      {R"({"alg":"RS256","typ":"JWT"})", "key is of invalid type"},
      {R"({"typ":"JWT"})", "signing method (alg) is unspecified."},
      {R"({"alg":"XX999","typ":"JWT"})", "signing method (alg) is unavailable."},
      {R"({"alg":"HS512","typ":"JWT"})", "signature is invalid"},
  };
  for (const Case& c : cases) {
    // The HS512 case names a usable method and so gets as far as the signature, which was made
    // over the old header with HS256 and no longer fits.
    auto v = VerifyAuthToken(jwt::Base64UrlEncode(c.header) + rest, kT);
    ASSERT_FALSE(v.ok()) << c.header;
    EXPECT_EQ(v.error->message(), c.message) << c.header;
  }
  // Zero, one, two and four segments, then three whose first holds "!", a character outside the
  // base64url alphabet.
  for (std::string_view malformed : {"", "abc", "a.b", "a.b.c.d", "!!.e30.x"}) {
    auto v = VerifyAuthToken(malformed, kT);
    ASSERT_FALSE(v.ok()) << malformed;
    EXPECT_EQ(v.error->failures(), jwt::kMalformed) << malformed;
  }
  EXPECT_EQ(VerifyAuthToken("a.b", kT).error->message(), "token contains an invalid number of segments");
}

TEST_F(AuthTokenTest, PayloadWithoutRegisteredClaimsIsJudgedOnItsSignature) {
  // Times left at 0 and empty strings are not written by ToJson, so this payload carries the type
  // and the user only.
  UserAuthClaim claim;
  claim.token_type = "access_token";
  claim.email = "ann@example.com";
  claim.id = "42";
  auto token = jwt::Sign("HS256", claim.ToJson(), constants::JWT_SECRET);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(Segment(*token, 1), R"({"token_type":"access_token","email":"ann@example.com","id":"42"})");
  // With no time claims the clock has no say: the token passes at 0, at the pinned time and far in
  // the future.
  for (std::int64_t now : {std::int64_t{0}, kT, std::int64_t{4'000'000'000}}) {
    auto v = VerifyAuthToken(*token, now);
    EXPECT_TRUE(v.ok()) << now;
    EXPECT_EQ(v.claims.exp, 0);
  }
  // The same token has just been verified three times on this thread; it must still fail as soon
  // as the secret differs.
  settings_.Set(constants::JWT_SECRET, "another-secret");
  EXPECT_EQ(VerifyAuthToken(*token, kT).error->message(), "signature is invalid");
}

// A mailed token carries an audience of its own: it is no access token, and an
// access token is no mailed one.
TEST_F(AuthTokenTest, TokensOfTheOtherKindAreRefusedByTheirAudience) {
  // Made under the same secret and method, so the signature holds and the audience alone tells the
  // two kinds apart.
  auto verification = CreateVerificationToken("ann@example.com", "basic_auth_signup", "example.com:8080", kT);
  ASSERT_TRUE(verification.has_value());
  auto as_auth = VerifyAuthToken(*verification, kT);
  ASSERT_FALSE(as_auth.ok());
  // An exact match: the claim mismatch is the sole failure, with no signature or expiry error
  // beside it.
  EXPECT_EQ(as_auth.error->failures(), jwt::kClaimMismatch);
  EXPECT_EQ(as_auth.error->message(), "token has invalid audience");

  // The other direction: a genuine access token handed to the verifier of mailed tokens.
  auto as_verification = VerifyVerificationToken(Make(enums::TokenType::kAccessToken).token, kT);
  ASSERT_FALSE(as_verification.ok());
  EXPECT_EQ(as_verification.error->message(), "token has invalid audience");
}

// "iss" and "aud" are checked when present; tokens made before they were
// written (none of them) stay valid.
TEST_F(AuthTokenTest, IssuerAndAudienceWhenPresent) {
  struct Case {
    std::string_view iss, aud, message;  // message empty: verifies
  } cases[] = {
      {"", "", ""},
      {"https://auth.example.com", "https://auth.example.com", ""},
      {"https://evil.example", "https://auth.example.com", "token has invalid issuer"},
      {"https://auth.example.com", "https://api.other.example", "token has invalid audience"},
      {"", "https://auth.example.com#verification", "token has invalid audience"},
  };
  for (const Case& c : cases) {
    // Built by hand because CreateAuthToken fills in issuer and audience from the settings, while
    // the cases need values of their own.
    boost::json::object payload{
        {"exp", kT + 60}, {"token_type", "access_token"}, {"email", "a@b.co"}, {"id", "1"}};
    // An empty case value leaves the claim out altogether, which is not the same as an empty
    // claim. The last case has no issuer and is still refused for its audience.
    if (!c.iss.empty()) payload["iss"] = c.iss;
    if (!c.aud.empty()) payload["aud"] = c.aud;
    auto v = VerifyAuthToken(*jwt::Sign("HS256", payload, constants::JWT_SECRET), kT);
    if (c.message.empty()) {
      EXPECT_TRUE(v.ok()) << c.iss << " " << c.aud << ": " << v.error->message();
    } else {
      ASSERT_FALSE(v.ok()) << c.iss << " " << c.aud;
      EXPECT_EQ(v.error->message(), c.message);
    }
  }
  // JWT_AUDIENCE names the audience instead of KEYVANE_URL.
  settings_.Set(constants::JWT_AUDIENCE, "https://api.example.com");
  AuthToken token = Make(enums::TokenType::kAccessToken);
  EXPECT_NE(Segment(token.token, 1).find(R"("aud":"https://api.example.com")"), std::string::npos);
  EXPECT_TRUE(VerifyAuthToken(token.token, kT).ok());
  // The token was accepted one line earlier; the audience is compared on each call, so the new
  // setting takes effect at once.
  settings_.Set(constants::JWT_AUDIENCE, "https://other.example.com");
  EXPECT_EQ(VerifyAuthToken(token.token, kT).error->message(), "token has invalid audience");
}

// With a key pair: the installed set's first key signs, every key of it
// verifies, and a key taken out of the set stops verifying at once.
TEST_F(AuthTokenTest, KeyPairSigningAndRotation) {
  settings_.Set(constants::JWT_TYPE, "ES256");
  // With the secret emptied, signing and verifying can rest on the key pair only.
  settings_.Set(constants::JWT_SECRET, "");
  const jwt::Key first = *jwt::Key::Generate("ES256"), second = *jwt::Key::Generate("ES256");
  InstallSigningKeys(jwt::KeySet({first}));
  AuthToken old_token = Make(enums::TokenType::kAccessToken);
  EXPECT_EQ(Segment(old_token.token, 0), R"({"alg":"ES256","typ":"JWT","kid":")" + first.kid() + R"("})");
  ASSERT_TRUE(VerifyAuthToken(old_token.token, kT).ok());

  // The new key goes first and signs from now on; the old one stays in the set so that tokens
  // already handed out keep verifying.
  InstallSigningKeys(jwt::KeySet({second, first}));
  AuthToken new_token = Make(enums::TokenType::kAccessToken);
  EXPECT_NE(Segment(new_token.token, 0).find(second.kid()), std::string::npos);
  EXPECT_TRUE(VerifyAuthToken(old_token.token, kT).ok());
  EXPECT_TRUE(VerifyAuthToken(new_token.token, kT).ok());

  // This thread has already verified the old token twice, so its refusal shows that remembered
  // verifications do not survive the removal of their key.
  InstallSigningKeys(jwt::KeySet({second}));
  auto retired = VerifyAuthToken(old_token.token, kT);
  ASSERT_FALSE(retired.ok());
  EXPECT_EQ(retired.error->message(), "signature is invalid");
  EXPECT_TRUE(VerifyAuthToken(new_token.token, kT).ok());

  // An HS256 token keyed with anything at all is refused by a key pair.
  boost::json::object payload{
      {"exp", kT + 60}, {"token_type", "access_token"}, {"email", "a@b.co"}, {"id", "1"}};
  // The HMAC signature is correct for the secret it was made with. It is refused earlier than
  // that, because an installed key pair fixes the method and HS256 is not it.
  auto confused = VerifyAuthToken(*jwt::Sign("HS256", payload, second.PrivatePem()), kT);
  ASSERT_FALSE(confused.ok());
  EXPECT_EQ(confused.error->message(), "key is of invalid type");
}

// A kid this instance does not know (another instance rotated) makes it read
// the keys again, at most once a second.
TEST_F(AuthTokenTest, UnknownKidReadsTheKeysAgain) {
  settings_.Set(constants::JWT_TYPE, "EdDSA");
  const jwt::Key mine = *jwt::Key::Generate("EdDSA"), theirs = *jwt::Key::Generate("EdDSA");
  // Stands for the other instance: its key signs the token, and then this instance is left with
  // its own key only.
  InstallSigningKeys(jwt::KeySet({theirs}));
  const std::string token = Make(enums::TokenType::kAccessToken).token;
  InstallSigningKeys(jwt::KeySet({mine}));
  int runs = 0;
  // The hook holds references to locals of this test, so it has to be taken out before they go out
  // of scope.
  SetUnknownKeyHook([&] {
    ++runs;
    InstallSigningKeys(jwt::KeySet({theirs, mine}));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past an earlier test's run
  // Succeeds only if the hook runs during this call and the key is looked up again afterwards; the
  // token's key was not installed when the call began.
  EXPECT_TRUE(VerifyAuthToken(token, kT).ok());
  EXPECT_EQ(runs, 1);
  // Takes the foreign key away again, so the next call meets an unknown kid for the second time.
  InstallSigningKeys(jwt::KeySet({mine}));
  EXPECT_FALSE(VerifyAuthToken(token, kT).ok());  // within the second: not run again
  // This relies on the second call coming less than a second after the first; after a longer pause
  // the hook would be due again and runs would be 2.
  EXPECT_EQ(runs, 1);
  // TearDown resets the keys but not the hook. The checks above are EXPECTs, which do not return
  // on failure, so this line is still reached.
  SetUnknownKeyHook(nullptr);
}

}  // namespace
}  // namespace keyvane::tokens
