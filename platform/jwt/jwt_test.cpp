/*
 * Pins down signing, verification and the token memory, mostly through tables that fix the exact
 * failure bits and message text, so a reworded message or a changed order of checks shows up here.
 * MakeToken takes the digest separately from the header text, which lets a case carry a header
 * that disagrees with its signature. The local Verify supplies one key and a fixed clock, so
 * results do not depend on when the tests run. The VerifiedTokens tests use that plain path as the
 * reference the memory has to match.
 */
#include "jwt/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

namespace {

constexpr std::string_view kKey = "test-secret";
// The time literals in the payloads below are written relative to this value (1700000001 is one
// second ahead), so changing it means changing them too.
constexpr std::int64_t kNow = 1'700'000'000;

// Tokens are built here from raw JSON text and an HMAC computed directly with
// OpenSSL, so the tests do not depend on jwt::Sign.
std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // EVP_MAX_MD_SIZE has room for the largest digest OpenSSL offers; HMAC stores the length
  // actually written in `len`, for example 32 for SHA-256 and 64 for SHA-512.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  // The length is passed explicitly because a digest is binary and may contain zero bytes, at
  // which a plain C-string conversion would stop.
  return jwt::Base64UrlEncode(std::string(reinterpret_cast<char*>(out), len));
}

// Neither `header` nor `payload` is parsed, and `md` is not derived from the "alg" in `header`; a
// caller that wants a valid token has to pass the digest that matches.
std::string MakeToken(std::string_view header, std::string_view payload, std::string_view key = kKey,
                      const EVP_MD* md = EVP_sha256()) {
  // The MAC covers the encoded text including the dot between the segments, not the JSON itself,
  // as JWS requires.
  std::string input = jwt::Base64UrlEncode(header) + "." + jwt::Base64UrlEncode(payload);
  return input + "." + Mac(md, key, input);
}

// A claims type with one member of its own, in the shape the ClaimsType concept asks for: derived
// from RegisteredClaims, default constructible, and with a ReadFrom that hides the base one.
struct NameClaims : jwt::RegisteredClaims {
  std::string name;
  base::Status ReadFrom(const boost::json::object& payload) {
    // The qualified call is needed, since an unqualified ReadFrom would call this same function
    // again. A wrong type in a registered claim ends the reading before "name" is looked at.
    if (auto s = RegisteredClaims::ReadFrom(payload); !s) return s;
    return jwt::ReadStringClaim(payload, "name", name);
  }
};

jwt::VerifyResult<NameClaims> Verify(std::string_view token, std::int64_t now = kNow) {
  return jwt::Verify<NameClaims>(token, kKey, now);
}

// The inputs run through the remainders of length modulo 3, which decide how many characters the
// last group gets. The bytes fb ff split into the 6-bit values 62, 63 and 60, giving "-_8", so
// both characters that differ from standard base64 are covered.
TEST(Base64Url, EncodesWithoutPaddingAndDecodesBack) {
  struct Case {
    std::string_view bytes, text;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jwt::Base64UrlEncode(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(jwt::Base64UrlDecode(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(jwt::Base64UrlDecode("Zg=="), "f");  // padding is tolerated when reading
  // "Z" and "Zm9vY" leave one lone character in the last group, whose 6 bits cannot fill a byte.
  // The others hold characters of the standard alphabet, a space, one "=" too many, or padding in
  // the middle.
  for (std::string_view bad : {"Z", "Zm9vY", "Zm+v", "Zm/v", "Zm 9v", "Zg===", "Z=g"}) {
    EXPECT_FALSE(jwt::Base64UrlDecode(bad).has_value()) << bad;
  }
}

// The HS256 example of RFC 7515, appendix A.1 (header and payload contain CR LF).
TEST(Verify, Rfc7515Example) {
  const std::string key = *jwt::Base64UrlDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
      ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
      ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // `now` equals "exp" here, and the token still passes: it expires only once the clock is beyond
  // that second, as the second call shows.
  auto v = jwt::Verify<NameClaims>(token, key, 1300819380);
  // gtest evaluates the streamed message only when the check fails, so `v.error` is dereferenced
  // only when it holds an error.
  EXPECT_TRUE(v.ok()) << v.error->message();
  EXPECT_EQ(v.claims.iss, "joe");
  EXPECT_EQ(v.claims.exp, 1300819380);
  v = jwt::Verify<NameClaims>(token, key, 1300819381);
  // ASSERT rather than EXPECT, because the lines after it dereference `v.error`, which is empty
  // for an accepted token.
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error->message(), "token is expired by 1s");
  EXPECT_TRUE(v.error->OnlyExpired());
}

TEST(Sign, HeaderPayloadOrderAndSignaturePerAlgorithm) {
  struct Case {
    std::string_view alg;
    const EVP_MD* md;
  } cases[] = {{"HS256", EVP_sha256()}, {"HS384", EVP_sha384()}, {"HS512", EVP_sha512()}};
  NameClaims claims;
  // The members are set in a different order from the one expected in the payload, which shows
  // that AddTo fixes the order. The claims left at zero or empty must not appear at all, and
  // "name" comes last because it is added after AddTo.
  claims.exp = kNow + 60;
  claims.sub = "s";
  claims.aud = "a";
  for (const Case& c : cases) {
    boost::json::object payload;
    claims.AddTo(payload);
    payload["name"] = "n";
    auto token = jwt::Sign(c.alg, payload, kKey);
    ASSERT_TRUE(token.has_value()) << c.alg;
    // The base64url alphabet has no dot, so the first and last dots are the two separators of the
    // token.
    const std::size_t dot1 = token->find('.'), dot2 = token->rfind('.');
    EXPECT_EQ(*jwt::Base64UrlDecode(token->substr(0, dot1)),
              R"({"alg":")" + std::string(c.alg) + R"(","typ":"JWT"})");
    EXPECT_EQ(*jwt::Base64UrlDecode(token->substr(dot1 + 1, dot2 - dot1 - 1)),
              R"({"aud":"a","exp":1700000060,"sub":"s","name":"n"})");
    // Comparing with Mac checks the signature without going through Verify, so an error shared by
    // Sign and Verify would not cancel itself out.
    EXPECT_EQ(token->substr(dot2 + 1), Mac(c.md, kKey, token->substr(0, dot2))) << c.alg;
    auto v = Verify(*token);
    EXPECT_TRUE(v.ok()) << c.alg;
    EXPECT_EQ(v.claims.name, "n");
  }
}

// Method names are case-sensitive, so "hs256" is as unknown as "HS1024". The names that need a
// public key are recognised but refused because the key is a shared secret.
TEST(Sign, RefusesMethodsThatCannotUseASharedSecret) {
  struct Case {
    std::string_view alg, message;
  } cases[] = {
      {"", "signing method (alg) is unspecified."},
      {"HS1024", "signing method (alg) is unavailable."},
      {"hs256", "signing method (alg) is unavailable."},
      {"RS256", "key is of invalid type"},
      {"ES384", "key is of invalid type"},
      {"PS512", "key is of invalid type"},
      {"EdDSA", "key is of invalid type"},
      {"none", "'none' signature type is not allowed"},
  };
  for (const Case& c : cases) {
    auto token = jwt::Sign(c.alg, boost::json::object{{"exp", kNow}}, kKey);
    ASSERT_FALSE(token.has_value()) << c.alg;
    EXPECT_EQ(token.error().message(), c.message) << c.alg;
  }
}

TEST(Verify, RegisteredClaimsAgainstTheClock) {
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // `failures` of 0 marks a token that must pass. In the row with the hugely negative "exp", the
  // distance to `now` is 9223372036854775807 + 1700000000 seconds, more than a signed 64-bit
  // integer holds, yet the message must give it exactly. Hours are the largest unit: 172861
  // seconds read as 48h1m1s, not as days.
  struct Case {
    std::string_view payload;
    std::int64_t now;
    unsigned failures;
    std::string_view message;
  } cases[] = {
      {R"({"exp":1700000000})", kNow, 0, ""},  // valid in the second that "exp" names
      {R"({"exp":1700000000})", kNow + 1, jwt::kExpired, "token is expired by 1s"},
      {R"({"exp":1700000000})", kNow + 60, jwt::kExpired, "token is expired by 1m0s"},
      {R"({"exp":1700000000})", kNow + 3605, jwt::kExpired, "token is expired by 1h0m5s"},
      {R"({"exp":1700000000})", kNow + 86400 * 2 + 61, jwt::kExpired, "token is expired by 48h1m1s"},
      {R"({"exp":-9223372036854775807})", kNow, jwt::kExpired, "token is expired by 2562047788487437h43m27s"},
      {R"({"iat":1700000000})", kNow, 0, ""},
      {R"({"iat":1700000001})", kNow, jwt::kUsedBeforeIssued, "Token used before issued"},
      {R"({"nbf":1700000000})", kNow, 0, ""},
      {R"({"nbf":1700000001})", kNow, jwt::kNotValidYet, "token is not valid yet"},
      {R"({"exp":1,"iat":1700000001,"nbf":1700000001})", kNow,
       jwt::kExpired | jwt::kUsedBeforeIssued | jwt::kNotValidYet, "token is not valid yet"},
      {R"({"exp":1,"iat":1700000001})", kNow, jwt::kExpired | jwt::kUsedBeforeIssued,
       "Token used before issued"},
      {R"({"exp":0,"iat":0,"nbf":0,"aud":"","name":"x"})", kNow, 0, ""},  // zero means absent
      {R"({"name":"x"})", kNow, 0, ""},                                   // judged on the signature alone
      {R"({"exp":null,"name":null})", kNow, 0, ""},
  };
  for (const Case& c : cases) {
    auto v = Verify(MakeToken(hs256, c.payload), c.now);
    if (c.failures == 0) {
      EXPECT_TRUE(v.ok()) << c.payload << ": " << v.error->message();
      continue;
    }
    ASSERT_FALSE(v.ok()) << c.payload;
    // Comparing the whole set instead of using Has() also catches a failure bit that should not be
    // there.
    EXPECT_EQ(v.error->failures(), c.failures) << c.payload;
    EXPECT_EQ(v.error->message(), c.message) << c.payload;
  }
}

// The payload's "exp" equals kNow, so the time checks pass and any failure comes from the method
// or the signature. An "alg" that is missing or not a string counts as unspecified, while an empty
// string counts as unavailable; Sign calls the empty name unspecified.
TEST(Verify, AlgorithmComesFromTheHeader) {
  const std::string payload = R"({"exp":1700000000,"name":"n"})";
  struct Case {
    std::string header;
    const EVP_MD* md;
    unsigned failures;
    std::string_view message;
  } cases[] = {
      {R"({"alg":"HS256","typ":"JWT"})", EVP_sha256(), 0, ""},
      {R"({"alg":"HS384"})", EVP_sha384(), 0, ""},
      {R"({"typ":"JWT","alg":"HS512"})", EVP_sha512(), 0, ""},
      {R"({"alg":"HS512"})", EVP_sha256(), jwt::kSignatureInvalid, "signature is invalid"},
      {R"({"typ":"JWT"})", EVP_sha256(), jwt::kUnverifiable, "signing method (alg) is unspecified."},
      {R"({"alg":256})", EVP_sha256(), jwt::kUnverifiable, "signing method (alg) is unspecified."},
      {R"({"alg":""})", EVP_sha256(), jwt::kUnverifiable, "signing method (alg) is unavailable."},
      {R"({"alg":"HS999"})", EVP_sha256(), jwt::kUnverifiable, "signing method (alg) is unavailable."},
      {R"({"alg":"RS256"})", EVP_sha256(), jwt::kSignatureInvalid, "key is of invalid type"},
      {R"({"alg":"ES256"})", EVP_sha256(), jwt::kSignatureInvalid, "key is of invalid type"},
      {R"({"alg":"PS256"})", EVP_sha256(), jwt::kSignatureInvalid, "key is of invalid type"},
      {R"({"alg":"EdDSA"})", EVP_sha256(), jwt::kSignatureInvalid, "key is of invalid type"},
      {R"({"alg":"none"})", EVP_sha256(), jwt::kSignatureInvalid, "'none' signature type is not allowed"},
  };
  for (const Case& c : cases) {
    auto v = Verify(MakeToken(c.header, payload, kKey, c.md));
    if (c.failures == 0) {
      EXPECT_TRUE(v.ok()) << c.header << ": " << v.error->message();
    } else {
      ASSERT_FALSE(v.ok()) << c.header;
      EXPECT_EQ(v.error->failures(), c.failures) << c.header;
      EXPECT_EQ(v.error->message(), c.message) << c.header;
    }
    // Verify stores the claims before it calls Validate, so a refused method does not empty them.
    EXPECT_EQ(v.claims.name, "n") << c.header;  // the claims come back in every case
  }
  // An unsigned token ("none" with an empty signature) is refused as well.
  const std::string unsigned_token =
      jwt::Base64UrlEncode(R"({"alg":"none"})") + "." + jwt::Base64UrlEncode(payload) + ".";
  // The trailing dot makes an empty third segment, so the token still has three segments and gets
  // past Parse; it is the method that refuses it.
  EXPECT_EQ(Verify(unsigned_token).error->message(), "'none' signature type is not allowed");
}

TEST(Verify, SignatureChecks) {
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  // Another secret.
  auto v = Verify(MakeToken(header, R"({"name":"n"})", "other-secret"));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error->failures(), jwt::kSignatureInvalid);
  EXPECT_EQ(v.error->message(), "signature is invalid");
  // Expired and badly signed: both reported, the signature's message last.
  v = Verify(MakeToken(header, R"({"exp":1699999000,"name":"n"})", "other-secret"));
  ASSERT_FALSE(v.ok());
  // The token expired 1000 seconds before kNow, and that finding must not stop the signature
  // check.
  EXPECT_EQ(v.error->failures(), jwt::kExpired | jwt::kSignatureInvalid);
  EXPECT_EQ(v.error->message(), "signature is invalid");
  // OnlyExpired compares the whole set with kExpired, so a caller that tolerates expired tokens
  // does not let a badly signed one through.
  EXPECT_FALSE(v.error->OnlyExpired());
  // Claims are returned even when the signature is wrong, so a caller has to look at `error`
  // before relying on them.
  EXPECT_EQ(v.claims.name, "n");
  EXPECT_EQ(v.claims.exp, 1699999000);
}

// Every change to the signature segment, and every truncation of it, is refused.
TEST(Verify, EverySignatureAlterationFails) {
  const std::string token = MakeToken(R"({"alg":"HS256"})", R"({"name":"n"})");
  ASSERT_TRUE(Verify(token).ok());
  // A SHA-256 signature is 32 bytes, or 43 characters, and the last character carries 2 unused
  // bits. Changing only those bits, as 'A' to 'B' does there, can leave the decoded bytes the
  // same, and such a spelling has to be refused too.
  const std::size_t start = token.rfind('.') + 1;
  for (std::size_t i = start; i < token.size(); ++i) {
    for (char replacement : {'A', 'B', 'Q', 'g', 'w', '_'}) {
      // Writing the same character back would leave the token valid.
      if (token[i] == replacement) continue;
      std::string altered = token;
      altered[i] = replacement;
      auto v = Verify(altered);
      ASSERT_FALSE(v.ok()) << altered;
      // Parse leaves the signature encoded, so a bad third segment counts as a wrong signature and
      // not as a malformed token.
      EXPECT_EQ(v.error->failures(), jwt::kSignatureInvalid) << altered;
    }
  }
  // The first length keeps the second dot and leaves an empty signature; the last drops a single
  // character.
  for (std::size_t len = start; len < token.size(); ++len) {
    EXPECT_FALSE(Verify(token.substr(0, len)).ok()) << len;
  }
  // Padding is accepted in the header and payload but not here, although one "=" would correctly
  // pad 43 characters to 44.
  EXPECT_FALSE(Verify(token + "=").ok());
  EXPECT_FALSE(Verify(token + "A").ok());
}

TEST(Verify, MalformedTokens) {
  // Well-formed segments, combined below with one faulty part at a time so that the message can be
  // traced to that part.
  const std::string h = jwt::Base64UrlEncode(R"({"alg":"HS256"})");
  const std::string p = jwt::Base64UrlEncode(R"({"name":"n"})");
  // In "..", the empty header decodes to no bytes, so the complaint is about JSON and not about
  // base64url. For "exp", 1.7e9 is refused as a floating-point number although its value is whole,
  // and 18446744073709551615 because it exceeds the signed 64-bit range. The signatures are
  // dummies, since these tokens fail before the signature is checked.
  struct Case {
    std::string token;
    std::string_view message;
  } cases[] = {
      {"", "token contains an invalid number of segments"},
      {h + "." + p, "token contains an invalid number of segments"},
      {h + "." + p + ".sig.more", "token contains an invalid number of segments"},
      {"..", "token is malformed: header is not a JSON object"},
      {"e30!." + p + ".x", "token is malformed: header is not valid base64url"},
      {jwt::Base64UrlEncode("not json") + "." + p + ".x", "token is malformed: header is not a JSON object"},
      {jwt::Base64UrlEncode("[1]") + "." + p + ".x", "token is malformed: header is not a JSON object"},
      {h + ".e30*.x", "token is malformed: payload is not valid base64url"},
      {h + "." + jwt::Base64UrlEncode(R"({"name":)") + ".x",
       "token is malformed: payload is not a JSON object"},
      {h + "." + jwt::Base64UrlEncode(R"("text")") + ".x",
       "token is malformed: payload is not a JSON object"},
      {h + "." + jwt::Base64UrlEncode(R"({"exp":"1700000000"})") + ".x",
       "token is malformed: claim \"exp\" is not an integer"},
      {h + "." + jwt::Base64UrlEncode(R"({"exp":1.7e9})") + ".x",
       "token is malformed: claim \"exp\" is not an integer"},
      {h + "." + jwt::Base64UrlEncode(R"({"exp":18446744073709551615})") + ".x",
       "token is malformed: claim \"exp\" is not an integer"},
      {h + "." + jwt::Base64UrlEncode(R"({"aud":["a"]})") + ".x",
       "token is malformed: claim \"aud\" is not a string"},
      {h + "." + jwt::Base64UrlEncode(R"({"name":42})") + ".x",
       "token is malformed: claim \"name\" is not a string"},
  };
  for (const Case& c : cases) {
    auto v = Verify(c.token);
    ASSERT_FALSE(v.ok()) << c.token;
    // Exactly kMalformed, because Verify returns before Validate and no other bit can join it.
    EXPECT_EQ(v.error->failures(), jwt::kMalformed) << c.token;
    EXPECT_EQ(v.error->message(), c.message) << c.token;
    EXPECT_EQ(v.claims.name, "") << c.token;
  }
}

TEST(Verify, PaddedHeaderAndPayloadAreRead) {
  // The payload is 13 bytes, one more than a multiple of 3, so its 18 characters take exactly
  // "==". With the name "n" it would be 12 bytes and need no padding.
  const std::string input = "eyJhbGciOiJIUzI1NiJ9." + jwt::Base64UrlEncode(R"({"name":"n1"})") + "==";
  // The MAC is taken over the padded text because verification signs the segments as received;
  // encoding them again without padding would give a different signature.
  auto v = Verify(input + "." + Mac(EVP_sha256(), kKey, input));
  EXPECT_TRUE(v.ok()) << v.error->message();
  EXPECT_EQ(v.claims.name, "n1");
}

}  // namespace

// A remembered token gives the answer Verify gives, at every time: only the
// tokens whose signature held are remembered, and only under their own key.
TEST(VerifiedTokens, AnswersAsVerifyDoes) {
  // Valid from 1699999900 to 1700000100, so of the times tried below kNow passes, kNow + 200 is
  // expired and kNow - 200 is too early.
  const std::string good =
      MakeToken(R"({"alg":"HS256"})", R"({"name":"ann","exp":1700000100,"nbf":1699999900})");
  std::string forged = good;
  // Picks a replacement that differs from the present last character, whatever that is.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  const std::string other_key = MakeToken(R"({"alg":"HS256"})", R"({"name":"bob"})", "another-secret");
  const std::string none = MakeToken(R"({"alg":"none"})", R"({"name":"eve"})");
  const std::string malformed = "a.b";

  // Room for more than the five tokens used, so the final size shows which tokens were remembered
  // and not which were dropped.
  jwt::VerifiedTokens<NameClaims> verified(8);
  // Each token twice at each time: the second answer comes from memory when remembered.
  for (std::int64_t now : {kNow, kNow + 200, kNow - 200, kNow}) {
    for (const std::string& token : {good, forged, other_key, none, malformed}) {
      for (int round = 0; round < 2; ++round) {
        jwt::VerifyResult<NameClaims> want = Verify(token, now);
        jwt::VerifyResult<NameClaims> got = verified.Verify(token, kKey, now);
        ASSERT_EQ(got.ok(), want.ok()) << token << " at " << now;
        if (!want.ok()) {
          EXPECT_EQ(got.error->failures(), want.error->failures()) << token << " at " << now;
          EXPECT_EQ(got.error->message(), want.error->message()) << token << " at " << now;
        }
        // Claims must match for refused tokens too, such as "bob" under the wrong key, and be
        // empty for the malformed one.
        EXPECT_EQ(got.claims.name, want.claims.name);
        EXPECT_EQ(got.claims.exp, want.claims.exp);
      }
    }
  }
  EXPECT_EQ(verified.Size(), 1u);  // only the good token, though it was also seen expired

  // Under another key the remembered token is checked again, and fails.
  jwt::VerifyResult<NameClaims> rekeyed = verified.Verify(good, "another-secret", kNow);
  ASSERT_FALSE(rekeyed.ok());
  // The new key empties the memory, so the signature is computed again; without that the claims
  // remembered under kKey would be accepted here.
  EXPECT_TRUE(rekeyed.error->Has(jwt::kSignatureInvalid));
  // This token was refused many times under kKey, and passes now because refusals are not
  // remembered.
  EXPECT_TRUE(verified.Verify(other_key, "another-secret", kNow).ok());
}

TEST(VerifiedTokens, HoldsAtMostItsCapacity) {
  jwt::VerifiedTokens<NameClaims> verified(2);
  for (std::string_view name : {"a", "b", "c"}) {
    // The name goes into the payload, so the three tokens differ in text and take separate
    // entries.
    std::string token = MakeToken(R"({"alg":"HS256"})", R"({"name":")" + std::string(name) + R"("})");
    EXPECT_TRUE(verified.Verify(token, kKey, kNow).ok());
  }
  // The third token pushes out the least recently used one, which is a matter of space only: each
  // token was still verified correctly.
  EXPECT_EQ(verified.Size(), 2u);
}
