/*
 * Exercises keys through the public interface: fresh keys sign a small payload, and the tokens are
 * verified against key sets, both intact and altered. Some helpers build tokens and PEM text
 * directly with OpenSSL, which gives inputs that the library's own signing wouldn't produce and a
 * check that is independent of it. Time is passed in as a fixed number, so no result depends on
 * the clock. Keys are generated anew in each test, so expectations refer to properties such as a
 * matching kid and never to fixed key bytes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "jwt/jwt.h"

namespace {

constexpr std::int64_t kNow = 1'700'000'000;
// Tests that loop over this list cover each key pair method; the shared-secret ones are tested
// separately with hand-built tokens.
constexpr std::string_view kAsymmetric[] = {"RS256", "RS384", "RS512", "ES256", "ES384", "EdDSA"};

// Reads the registered claims first and stops at their error, then adds one claim of its own,
// which shows that a verified payload reaches the caller's type.
struct Claims : jwt::RegisteredClaims {
  std::string name;
  base::Status ReadFrom(const boost::json::object& payload) {
    if (auto s = RegisteredClaims::ReadFrom(payload); !s) return s;
    return jwt::ReadStringClaim(payload, "name", name);
  }
};

// Expires 60 seconds after `kNow`: valid at `kNow`, and one second too old at `kNow + 61`.
boost::json::object Payload() {
  boost::json::object p;
  p["exp"] = kNow + 60;
  p["name"] = "n";
  return p;
}

jwt::Key Generated(std::string_view alg) {
  base::Result<jwt::Key> key = jwt::Key::Generate(alg);
  EXPECT_TRUE(key) << alg << ": " << (key ? "" : key.error().message());
  return *key;
}

// Decodes the text before the first dot. The parsed object keeps the order of its members, so
// serializing it again lets a test compare that order too.
boost::json::object Header(const std::string& token) {
  return boost::json::parse(*jwt::Base64UrlDecode(token.substr(0, token.find('.')))).as_object();
}

// Signs by hand with HMAC-SHA256, whatever the header says. Header and secret are free text, so a
// test can pair a header with a secret that no Key would combine.
std::string HmacToken(std::string_view header, std::string_view secret) {
  const std::string input =
      jwt::Base64UrlEncode(header) + "." + jwt::Base64UrlEncode(boost::json::serialize(Payload()));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + jwt::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
}

// Reads the private PEM back with OpenSSL and writes only the public part. The text is copied
// before the BIO that owns it is freed.
std::string PublicPem(const jwt::Key& key) {
  // The public half, as a resource server would hold it.
  const std::string pem = key.PrivatePem();
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(out, pkey);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(len));
  BIO_free(out);
  EVP_PKEY_free(pkey);
  return text;
}

// Each method signs, verifies its own tokens, publishes a JWK that names it,
// and survives a round trip through PEM with the same kid.
TEST(Keys, SignVerifyAndPublishPerMethod) {
  for (std::string_view alg : kAsymmetric) {
    const jwt::Key key = Generated(alg);
    const jwt::KeySet keys({key});
    base::Result<std::string> token = jwt::Sign(key, Payload());
    ASSERT_TRUE(token) << alg;
    // Compares the whole header text, so an extra member or a changed order fails as well.
    EXPECT_EQ(boost::json::serialize(Header(*token)),
              R"({"alg":")" + std::string(alg) + R"(","typ":"JWT","kid":")" + key.kid() + R"("})");
    auto v = jwt::Verify<Claims>(*token, keys, kNow);
    EXPECT_TRUE(v.ok()) << alg << " " << (v.error ? v.error->message() : "");
    EXPECT_EQ(v.claims.name, "n");

    const boost::json::object jwk = key.PublicJwk();
    EXPECT_EQ(jwk.at("alg").as_string(), alg);
    EXPECT_EQ(jwk.at("use").as_string(), "sig");
    EXPECT_EQ(jwk.at("kid").as_string(), key.kid());
    EXPECT_FALSE(jwk.contains("d")) << alg;  // never the private part
    EXPECT_FALSE(jwk.contains("p")) << alg;
    EXPECT_EQ(key.kid().size(), 43u) << alg;  // SHA-256 thumbprint, base64url

    // The kid isn't stored in the PEM but computed again from the public half. Equal kids
    // therefore mean the same key came back, and its tokens must verify against the set built from
    // the original.
    base::Result<jwt::Key> again = jwt::Key::FromPem(alg, key.PrivatePem());
    ASSERT_TRUE(again) << alg << ": " << again.error().message();
    EXPECT_EQ(again->kid(), key.kid());
    EXPECT_TRUE(jwt::Verify<Claims>(*jwt::Sign(*again, Payload()), keys, kNow).ok()) << alg;
  }
}

// Two fresh keys of one method have different kids.
TEST(Keys, FreshKeysDiffer) {
  // The kid is a hash of the public key, so two equal ones would mean that the same key was
  // generated twice.
  for (std::string_view alg : kAsymmetric) EXPECT_NE(Generated(alg).kid(), Generated(alg).kid()) << alg;
}

// Each refusal is matched by its full message, which shows that the intended check caught the key
// and not an earlier one.
TEST(Keys, PemThatDoesNotFitIsRefused) {
  const std::string p384 = Generated("ES384").PrivatePem();
  const std::string ed = Generated("EdDSA").PrivatePem();
  const std::string rsa = Generated("RS256").PrivatePem();
  // Made with OpenSSL directly, because `Generate` makes RSA keys of 2048 bits.
  EVP_PKEY* small = EVP_RSA_gen(1024);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, small, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const std::string rsa1024(data, static_cast<std::size_t>(BIO_get_mem_data(bio, &data)));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, small, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                const_cast<char*>("passphrase"));
  const std::string encrypted(data, static_cast<std::size_t>(BIO_get_mem_data(bio, &data)));
  BIO_free(bio);
  EVP_PKEY_free(small);

  // The P-384 key appears twice: for ES256 it has the right type but the wrong curve, while for
  // RS256 the type already fails. The HS256 row carries a sound RSA key, because that method is
  // refused before the PEM is read.
  struct Case {
    std::string_view alg;
    std::string pem;
    std::string_view message;
  } cases[] = {
      {"ES256", p384, "key does not fit ES256: an EC key on another curve"},
      {"ES256", ed, "key does not fit ES256: not an EC key"},
      {"EdDSA", rsa, "key does not fit EdDSA: not an Ed25519 key"},
      {"RS256", p384, "key does not fit RS256: not an RSA key"},
      {"RS256", rsa1024, "key does not fit RS256: RSA keys need 2048 bits or more"},
      {"RS256", encrypted, "could not read the private key"},
      {"ES256", "not a key", "could not read the private key"},
      {"ES256", PublicPem(Generated("ES256")), "could not read the private key"},
      {"HS256", rsa, "not a public-key method: HS256"},
  };
  for (const Case& c : cases) {
    base::Result<jwt::Key> key = jwt::Key::FromPem(c.alg, c.pem);
    ASSERT_FALSE(key) << c.message;
    EXPECT_EQ(key.error().message(), c.message);
  }
}

// Every change to the signature segment, and every truncation of it, is refused.
TEST(Keys, EverySignatureAlterationFails) {
  for (std::string_view alg : kAsymmetric) {
    const jwt::Key key = Generated(alg);
    const jwt::KeySet keys({key});
    const std::string token = *jwt::Sign(key, Payload());
    const std::size_t start = token.rfind('.') + 1;
    const std::string raw = *jwt::Base64UrlDecode(token.substr(start));
    // Flips bits of the decoded bytes, not characters of the text. 64 bytes encode to 86
    // characters, or 516 bits, so the last character holds 4 bits that carry no signature data.
    // For ES256 the loop makes 64 * 8 = 512 altered signatures.
    for (std::size_t bit = 0; bit < raw.size() * 8; ++bit) {
      std::string flipped = raw;
      // Bit 13, for example, is in byte 1 with mask 1 << 5.
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      auto v = jwt::Verify<Claims>(token.substr(0, start) + jwt::Base64UrlEncode(flipped), keys, kNow);
      ASSERT_FALSE(v.ok()) << alg << " bit " << bit;
      // Equality, not just a set flag: the altered segment is still well-formed base64url, so the
      // signature must be the only complaint.
      EXPECT_EQ(v.error->failures(), jwt::kSignatureInvalid) << alg << " bit " << bit;
    }
    // Begins with an empty signature segment, where the token ends in its second dot, and grows to
    // one character short of the whole.
    for (std::size_t len = start; len < token.size(); ++len) {
      EXPECT_FALSE(jwt::Verify<Claims>(token.substr(0, len), keys, kNow).ok()) << alg << " " << len;
    }
    // Text added after a complete signature is refused too, whether it is a base64url character or
    // padding.
    EXPECT_FALSE(jwt::Verify<Claims>(token + "A", keys, kNow).ok()) << alg;
    EXPECT_FALSE(jwt::Verify<Claims>(token + "=", keys, kNow).ok()) << alg;
    // The payload is covered too.
    std::string other = token;
    // `start - 1` is the dot and `start - 2` the last payload character, which may hold filler
    // bits. The one before it carries six bits of data, so changing it is sure to change the
    // payload.
    other[start - 3] = other[start - 3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(jwt::Verify<Claims>(other, keys, kNow).ok()) << alg;
  }
}

// The key decides the method: whatever the token's header names, it is
// checked only by the key's own method.
TEST(Keys, AlgorithmFromTheKeyNeverFromTheToken) {
  const jwt::Key es256 = Generated("ES256");
  const jwt::KeySet keys({es256});
  const std::string kid = es256.kid();
  // This text and the JWK below are public. If a verifier took either one as an HMAC secret,
  // anybody could make tokens that it accepts.
  const std::string public_pem = PublicPem(es256);
  const std::string jwk_text = boost::json::serialize(es256.PublicJwk());
  // Signed by a key that isn't in the set. It is used once as it stands, and once with its header
  // replaced by one that names the ES256 key, leaving a 96-byte signature where 64 bytes are
  // expected.
  const std::string es384 = *jwt::Sign(Generated("ES384"), Payload());
  struct Case {
    std::string what;
    std::string token;
    std::string_view message;
  } cases[] = {
      {"HS256 keyed with the public PEM",
       HmacToken(R"({"alg":"HS256","typ":"JWT","kid":")" + kid + R"("})", public_pem),
       "key is of invalid type"},
      {"HS256 keyed with the JWK", HmacToken(R"({"alg":"HS256","kid":")" + kid + R"("})", jwk_text),
       "key is of invalid type"},
      {"HS256 without kid", HmacToken(R"({"alg":"HS256"})", public_pem), "key is of invalid type"},
      {"none",
       jwt::Base64UrlEncode(R"({"alg":"none","kid":")" + kid + R"("})") + "." +
           jwt::Base64UrlEncode(boost::json::serialize(Payload())) + ".",
       "'none' signature type is not allowed"},
      {"another key's token", es384, "signature is invalid"},
      {"another key's signature under this kid",
       jwt::Base64UrlEncode(R"({"alg":"ES256","typ":"JWT","kid":")" + kid + R"("})") +
           es384.substr(es384.find('.')),
       "signature is invalid"},
  };
  for (const Case& c : cases) {
    auto v = jwt::Verify<Claims>(c.token, keys, kNow);
    ASSERT_FALSE(v.ok()) << c.what;
    EXPECT_EQ(v.error->message(), c.message) << c.what;
    // Tests for one flag rather than equality, since a case may carry others, such as an unknown
    // key.
    EXPECT_TRUE(v.error->Has(jwt::kSignatureInvalid)) << c.what;
  }
}

// A set verifies by kid; a token without kid is tried on the signing key; a
// set of a secret keeps the shared-secret rules and publishes nothing.
TEST(Keys, KeySetChoosesByKid) {
  // Two different methods in one set, so choosing the wrong key could not pass by chance.
  const jwt::Key current = Generated("ES256"), previous = Generated("EdDSA");
  const jwt::KeySet keys({current, previous});
  EXPECT_TRUE(jwt::Verify<Claims>(*jwt::Sign(previous, Payload()), keys, kNow).ok());
  EXPECT_TRUE(jwt::Verify<Claims>(*jwt::Sign(current, Payload()), keys, kNow).ok());
  // The same kind of token that verified above, now against a set without its key. The unknown kid
  // is reported along with the invalid signature, so callers can tell the two situations apart.
  auto gone = jwt::Verify<Claims>(*jwt::Sign(previous, Payload()), jwt::KeySet({current}), kNow);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error->failures(), jwt::kSignatureInvalid | jwt::kUnknownKey);
  EXPECT_EQ(keys.Jwks().at("keys").as_array().size(), 2u);

  const jwt::Key secret = *jwt::Key::Secret("HS256", "s3cret", "k1");
  // In a set holding a shared secret, a missing or unfamiliar kid doesn't matter: the three
  // hand-built tokens below pass or fail by their secret alone. This is the opposite of the key
  // pair case above, where an unknown kid is refused.
  const jwt::KeySet hs({secret});
  EXPECT_EQ(boost::json::serialize(hs.Jwks()), R"({"keys":[]})");
  EXPECT_TRUE(secret.PublicJwk().empty());
  const std::string token = *jwt::Sign(secret, Payload());
  EXPECT_EQ(boost::json::serialize(Header(token)), R"({"alg":"HS256","typ":"JWT","kid":"k1"})");
  EXPECT_TRUE(jwt::Verify<Claims>(token, hs, kNow).ok());
  EXPECT_TRUE(jwt::Verify<Claims>(HmacToken(R"({"alg":"HS256"})", "s3cret"), hs, kNow).ok());
  EXPECT_TRUE(jwt::Verify<Claims>(HmacToken(R"({"alg":"HS256","kid":"other"})", "s3cret"), hs, kNow).ok());
  EXPECT_FALSE(jwt::Verify<Claims>(HmacToken(R"({"alg":"HS256"})", "other"), hs, kNow).ok());
  // Times are checked as with a secret.
  auto late = jwt::Verify<Claims>(*jwt::Sign(current, Payload()), keys, kNow + 61);
  ASSERT_FALSE(late.ok());
  // Holds only if the signature was accepted and expiry is the sole failure.
  EXPECT_TRUE(late.error->OnlyExpired());
}

// The memory of verified tokens is dropped with the set: a key taken out of
// the set stops verifying at once.
TEST(Keys, VerifiedTokensForgetWhenTheSetChanges) {
  // Both keys use the same method, so it is the key's absence from the set that decides the last
  // check.
  const jwt::Key current = Generated("ES256"), previous = Generated("ES256");
  jwt::VerifiedTokens<Claims> verified(8);
  const std::string old_token = *jwt::Sign(previous, Payload());
  const jwt::KeySet both({current, previous});
  EXPECT_TRUE(verified.Verify(old_token, both, kNow).ok());
  // Repeats the call with the same set, so that a result remembered from the first call has to
  // hold as well.
  EXPECT_TRUE(verified.Verify(old_token, both, kNow).ok());
  // The token was accepted twice just before, but under another set, and that result must not
  // carry over.
  EXPECT_FALSE(verified.Verify(old_token, jwt::KeySet({current}), kNow).ok());
}

// Empty claims pass, so a token that names no issuer or audience isn't refused for it. The last
// row shows that an audience which merely begins with the issuer's text doesn't count as a match.
TEST(Keys, IssuerAndAudience) {
  struct Case {
    std::string_view iss, aud;
    std::string_view message;  // empty: passes
  } cases[] = {
      {"", "", ""},
      {"https://a", "api", ""},
      {"https://a", "", ""},
      {"https://b", "api", "token has invalid issuer"},
      {"https://a", "other", "token has invalid audience"},
      {"", "https://a#verification", "token has invalid audience"},
  };
  for (const Case& c : cases) {
    jwt::RegisteredClaims claims;
    claims.iss = c.iss;
    claims.aud = c.aud;
    std::optional<jwt::Error> error;
    jwt::CheckIssuerAudience(claims, "https://a", "api", error);
    if (c.message.empty()) {
      EXPECT_FALSE(error) << c.iss << " " << c.aud;
      continue;
    }
    ASSERT_TRUE(error) << c.iss << " " << c.aud;
    EXPECT_EQ(error->message(), c.message);
    EXPECT_EQ(error->failures(), jwt::kClaimMismatch);
  }
  jwt::RegisteredClaims claims;
  claims.aud = "other";
  // Starts from an error that is already there. The mismatch has to be added to it and not replace
  // it, and OnlyExpired must turn false, or a caller that tolerates expired tokens would let this
  // one through.
  std::optional<jwt::Error> expired = jwt::Error(jwt::kExpired, "token is expired by 1s");
  jwt::CheckIssuerAudience(claims, "https://a", "api", expired);
  EXPECT_EQ(expired->failures(), jwt::kExpired | jwt::kClaimMismatch);
  EXPECT_FALSE(expired->OnlyExpired());
}

}  // namespace
