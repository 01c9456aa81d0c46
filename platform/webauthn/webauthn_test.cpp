/*
 * Runs the verifier against credentials made by a simulated authenticator and browser, built with
 * libcbor and OpenSSL rather than with the code under test. A Ceremony holds the inputs of one
 * ceremony and is valid by default; Register and Assert turn it into client data, authenticator
 * data and a signature, base64url encoded, and Expect gives the matching expectations. The refusal
 * tests change one aspect, build the credential afterwards and compare the Reason. Key pairs are
 * generated on first use and shared by the tests through Key. Further tests feed the parsers
 * directly, and the last one takes its credentials from a separate Python process.
 */
#include "webauthn/webauthn.h"

#include <cbor.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "base/codec.h"

namespace webauthn {
namespace {

using Flags = AuthenticatorData;
// The ID and origin are the defaults of Ceremony and also what Expect allows, so a ceremony left
// unchanged passes both checks.
constexpr std::string_view kRpId = "example.com";
constexpr std::string_view kOrigin = "https://example.com";
// Kept in base64url because clientDataJSON and Expectations both carry that form. Its alphabet
// also lets the interop test put it on a shell command line unquoted.
const std::string kChallenge = base::Base64UrlEncode("a challenge of 32 random bytes!!");

// Answers the raw 32 bytes, not hex: they go as they are into the rpIdHash and behind the
// authenticator data that is signed.
std::string Sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

// --- CBOR building with libcbor ---------------------------------------------

cbor_item_t* Int(std::int64_t v) {
  // CBOR stores a negative n as the magnitude -1 - n: -7 becomes 6 and -257 becomes 256.
  const std::uint64_t u = v >= 0 ? static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(-1 - v);
  // 256 no longer fits one byte, so -257 takes the 16-bit branch. Magnitudes above 65535 would be
  // cut off by the cast, so pass only smaller ones.
  cbor_item_t* item = u < 256 ? cbor_build_uint8(static_cast<std::uint8_t>(u))
                              : cbor_build_uint16(static_cast<std::uint16_t>(u));
  // Changes only the item's major type and leaves the magnitude alone, which is why the conversion
  // above has to come first.
  if (v < 0) cbor_mark_negint(item);
  return item;
}
// libcbor copies the bytes, so the view may point into a temporary.
cbor_item_t* Bytes(std::string_view b) {
  return cbor_build_bytestring(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}
// The length is found from the terminating NUL, so a text with a NUL inside would be cut there.
cbor_item_t* Text(const std::string& t) { return cbor_build_string(t.c_str()); }

// A definite map of the pairs given; the map owns the items.
cbor_item_t* MapItem(std::vector<std::pair<cbor_item_t*, cbor_item_t*>> pairs) {
  // The capacity is fixed at the number of pairs, and adding does not look for equal keys. The
  // duplicate-key cases rely on that to build their input.
  cbor_item_t* map = cbor_new_definite_map(pairs.size());
  // cbor_map_add takes a reference of its own, and cbor_move gives up the builder's. Without the
  // move each key and value would keep a count too many and leak.
  for (auto [k, v] : pairs) cbor_map_add(map, cbor_pair{cbor_move(k), cbor_move(v)});
  return map;
}

// The same map, serialised.
std::string Map(std::vector<std::pair<cbor_item_t*, cbor_item_t*>> pairs) {
  // Consumes the items passed in: they are freed with the map below, so an item must not be used
  // again after it went through here.
  cbor_item_t* map = MapItem(std::move(pairs));
  unsigned char* buffer = nullptr;
  std::size_t capacity = 0;
  // libcbor allocates the buffer. The returned size is the length written; capacity is only what
  // was allocated, so the string is built from size.
  const std::size_t size = cbor_serialize_alloc(map, &buffer, &capacity);
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  cbor_decref(&map);
  return out;
}

// --- Keys -------------------------------------------------------------------

std::string BnBytes(EVP_PKEY* key, const char* name) {
  // Must start as null: OpenSSL then allocates the number, and BN_free below releases it.
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  // The shortest big-endian form, without leading zeros: 256 bytes for a 2048-bit modulus, 3 for
  // the exponent 65537. That suits RSA, but not EC coordinates, which need a fixed width.
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// A key pair with its public half already encoded as COSE. Copies share one EVP_PKEY through
// `owner`, and `key` stays valid as long as one of them lives.
struct TestKey {
  Algorithm alg;
  EVP_PKEY* key;
  std::string cose;
  std::shared_ptr<EVP_PKEY> owner;  // frees `key`

  // Signs in the formats PublicKey::Verify expects: DER for ES256, 64 raw bytes for EdDSA, PKCS#1
  // v1.5 for RS256, which is OpenSSL's default padding for RSA.
  std::string Sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, and OpenSSL refuses a digest given with it, hence the null.
    EVP_DigestSignInit(ctx, nullptr, alg == Algorithm::kEdDsa ? nullptr : EVP_sha256(), nullptr, key);
    std::size_t size = 0;
    // With a null buffer this only asks for the largest possible size. The second call reads
    // `size` as the room available and writes back the length used.
    EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(size, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    // A DER-encoded ECDSA signature varies in length, for example 70 bytes where 72 were reserved.
    // Unused zeros left at the end would become part of the signature.
    sig.resize(size);
    return sig;
  }
  // The same DER form as PublicKey::SpkiDer, but taken straight from the generated key, so
  // comparing the two checks the whole way through COSE.
  std::string Spki() const {
    unsigned char* der = nullptr;
    // A null `der` makes OpenSSL allocate the output, which therefore has to go back through
    // OPENSSL_free.
    const int size = i2d_PUBKEY(key, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
  }
};

TestKey MakeKey(Algorithm alg) {
  TestKey k{alg, nullptr, "", nullptr};
  if (alg == Algorithm::kEs256) {
    k.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    // Room for an uncompressed P-256 point: one prefix byte, then X and Y of 32 bytes each. X thus
    // starts at offset 1 and Y at 33, both with their leading zeros kept.
    unsigned char point[65];
    std::size_t size = 0;
    EVP_PKEY_get_octet_string_param(k.key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size);
    const std::string p(reinterpret_cast<char*>(point), size);
    // Label 1 is the key type, 3 the algorithm, -1 the curve, and -2 and -3 the coordinates.
    // FromCose needs type, algorithm and curve to go together.
    k.cose = Map({{Int(1), Int(2)},
                  {Int(3), Int(-7)},
                  {Int(-1), Int(1)},
                  {Int(-2), Bytes(p.substr(1, 32))},
                  {Int(-3), Bytes(p.substr(33, 32))}});
  } else if (alg == Algorithm::kEdDsa) {
    k.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char raw[32];
    // Goes in as the size of `raw` and comes back as the number of bytes written, so it has to be
    // set before the call.
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(k.key, raw, &size);
    k.cose = Map({{Int(1), Int(1)},
                  {Int(3), Int(-8)},
                  {Int(-1), Int(6)},
                  {Int(-2), Bytes(std::string(reinterpret_cast<char*>(raw), size))}});
  } else {
    // The bit count is read as a size_t from variable arguments. A plain 2048 would be passed as
    // an int, which is undefined behaviour.
    k.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
    // For RSA the labels mean something else: -1 is the modulus and -2 the exponent, both byte
    // strings.
    k.cose = Map({{Int(1), Int(3)},
                  {Int(3), Int(-257)},
                  {Int(-1), Bytes(BnBytes(k.key, OSSL_PKEY_PARAM_RSA_N))},
                  {Int(-2), Bytes(BnBytes(k.key, OSSL_PKEY_PARAM_RSA_E))}});
  }
  // Takes ownership only here, once one of the branches has made the key. EVP_PKEY_free runs when
  // the last copy of the TestKey goes.
  k.owner.reset(k.key, EVP_PKEY_free);
  return k;
}

// Made once: RSA key generation takes a while.
const TestKey& Key(Algorithm alg) {
  // The map is never changed after this, so references and pointers into it, such as Ceremony::key
  // and Ceremony::signer, stay valid. Its entries are copied out of the initializer list, which
  // works because TestKey shares its EVP_PKEY.
  static const std::map<Algorithm, TestKey> keys = {{Algorithm::kEs256, MakeKey(Algorithm::kEs256)},
                                                    {Algorithm::kEdDsa, MakeKey(Algorithm::kEdDsa)},
                                                    {Algorithm::kRs256, MakeKey(Algorithm::kRs256)}};
  return keys.at(alg);
}

// --- Ceremonies, as an authenticator and a browser make them -----------------

struct Ceremony {
  // The defaults make a ceremony that passes against Expect(), so a test sets only the fields it
  // is about.
  const TestKey* key = &Key(Algorithm::kEs256);
  std::string type;  // "" = the ceremony's own
  std::string challenge = kChallenge;
  std::string origin = std::string(kOrigin);
  // Goes in unescaped just before the closing brace, so it can add members or, as a lone comma,
  // break the JSON.
  std::string client_data_extra;  // appended members, e.g. ,"crossOrigin":true
  std::string rp_id = std::string(kRpId);
  // The AT flag is left out here: AuthData adds it for registrations.
  std::uint8_t flags = Flags::kUserPresent | Flags::kUserVerified;
  std::uint32_t count = 0;
  std::string credential_id = "credential-1";
  // Replaces only the key embedded in the authenticator data; signing still uses `signer` or
  // `key`.
  std::string cose;  // "" = the key's
  std::string fmt = "packed";
  std::optional<std::int64_t> statement_alg;  // packed: the key's by default
  // Runs before signing, so the signature covers the edited bytes and a refusal is due to the
  // edit, not to a broken signature.
  std::function<void(std::string&)> edit_auth_data;
  // Runs on the finished signature, the last thing to change before encoding.
  std::function<void(std::string&)> edit_signature;
  // Replaces the private key only. The embedded public key and the statement's alg still come from
  // `key`, so a foreign signer gets as far as the signature check.
  const TestKey* signer = nullptr;  // who signs; the key by default
  std::string user_handle = "user-42";
};

// Joins strings without JSON escaping, so the fields must not contain quotes or backslashes unless
// a test wants malformed client data.
std::string ClientData(const Ceremony& c, std::string_view own_type) {
  return R"({"type":")" + (c.type.empty() ? std::string(own_type) : c.type) + R"(","challenge":")" +
         c.challenge + R"(","origin":")" + c.origin + "\"" + c.client_data_extra + "}";
}

// Layout: 32 bytes of hash, 1 of flags, 4 of counter, 37 in all. A registration goes on with 16
// bytes of AAGUID, a 2-byte length, the credential ID and the COSE key. With the 12-byte default
// ID, the ID starts at offset 55 and the key at 67.
std::string AuthData(const Ceremony& c, bool attested) {
  std::string out = Sha256(c.rp_id);
  out += static_cast<char>(c.flags | (attested ? Flags::kAttestedData : 0));
  // Writes the counter big-endian, highest byte first: 0x01020304 gives 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((c.count >> shift) & 0xff);
  if (attested) {
    out += std::string(16, '\x11');
    // The length of the ID in two big-endian bytes: 12 becomes 00 0c. The key after it has no
    // length of its own; its end follows from the CBOR.
    out += static_cast<char>(c.credential_id.size() >> 8);
    out += static_cast<char>(c.credential_id.size() & 0xff);
    out += c.credential_id;
    out += c.cose.empty() ? c.key->cose : c.cose;
  }
  // Last, so that an edit sees the complete bytes and can cut, change or extend any part of them.
  if (c.edit_auth_data) c.edit_auth_data(out);
  return out;
}

// `data` must already be the authenticator data followed by the hash of the client data; nothing
// is added here.
std::string Signature(const Ceremony& c, std::string_view data) {
  std::string sig = (c.signer != nullptr ? c.signer : c.key)->Sign(data);
  if (c.edit_signature) c.edit_signature(sig);
  return sig;
}

// Client data and authenticator data are built once and used both for signing and for the answer.
// Building them apart could let the signature cover other bytes than those sent.
RegistrationCredential Register(const Ceremony& c) {
  const std::string client_data = ClientData(c, "webauthn.create");
  const std::string auth_data = AuthData(c, true);
  // The empty statement that "none" requires. Other formats except "packed" get it too, so "tpm"
  // is refused for its name alone.
  cbor_item_t* statement = cbor_new_definite_map(0);
  if (c.fmt == "packed") {
    // Releases the empty map before the pointer is replaced.
    cbor_decref(&statement);
    // Self-attestation: the credential's own key signs authData followed by SHA-256 of the client
    // data, and alg repeats the key's algorithm.
    statement = MapItem({{Text("alg"), Int(c.statement_alg.value_or(static_cast<int>(c.key->alg)))},
                         {Text("sig"), Bytes(Signature(c, auth_data + Sha256(client_data)))}});
  }
  const std::string object =
      Map({{Text("fmt"), Text(c.fmt)}, {Text("attStmt"), statement}, {Text("authData"), Bytes(auth_data)}});
  return {base::Base64UrlEncode(c.credential_id),
          base::Base64UrlEncode(client_data),
          base::Base64UrlEncode(object),
          {"internal", "hybrid"}};
}

// Built without attested data, so the credential ID appears only in `id`, outside the signed
// bytes.
AssertionCredential Assert(const Ceremony& c) {
  const std::string client_data = ClientData(c, "webauthn.get");
  const std::string auth_data = AuthData(c, false);
  return {base::Base64UrlEncode(c.credential_id), base::Base64UrlEncode(client_data),
          base::Base64UrlEncode(auth_data),
          base::Base64UrlEncode(Signature(c, auth_data + Sha256(client_data))),
          base::Base64UrlEncode(c.user_handle)};
}

// The right origin comes second, so a check that looked only at the first entry would fail. The
// members not given keep their defaults: user verification is not required and the three
// algorithms are allowed.
Expectations Expect() {
  return {std::string(kRpId), {"https://other.example", std::string(kOrigin)}, kChallenge};
}

// Dereferences the result without a check, so it is only for the keys of Key(), which FromCose has
// to accept.
PublicKey KeyOf(Algorithm alg) { return *PublicKey::FromCose(Key(alg).cose); }

// --- Tests --------------------------------------------------------------------

TEST(WebauthnCeremonies, RegisterAndSignInWithEachAlgorithm) {
  for (Algorithm alg : {Algorithm::kEs256, Algorithm::kEdDsa, Algorithm::kRs256}) {
    for (const char* fmt : {"none", "packed"}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(alg)) + " " + fmt);
      Ceremony c;
      c.key = &Key(alg);
      c.fmt = fmt;
      const auto registered = VerifyRegistration(Register(c), Expect());
      ASSERT_TRUE(registered.has_value()) << registered.error().message;
      EXPECT_EQ(registered->credential_id, "credential-1");
      EXPECT_EQ(registered->fmt, fmt);
      EXPECT_TRUE(registered->user_verified);
      EXPECT_EQ(registered->aaguid[0], 0x11);
      EXPECT_EQ(registered->transports, (std::vector<std::string>{"internal", "hybrid"}));
      EXPECT_EQ(registered->public_key.algorithm(), alg);
      // The stored form reads back to the very key the authenticator holds.
      const auto stored = PublicKey::FromCose(registered->public_key.cose());
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->SpkiDer(), Key(alg).Spki());

      // The new count 7 is the smallest that may follow the stored 6. The same ceremony serves for
      // signing in because `fmt` plays no part in an assertion.
      c.count = 7;
      const auto asserted = VerifyAssertion(Assert(c), "credential-1", *stored, 6, Expect());
      ASSERT_TRUE(asserted.has_value()) << asserted.error().message;
      EXPECT_EQ(asserted->sign_count, 7u);
      EXPECT_EQ(asserted->user_handle, "user-42");
      EXPECT_TRUE(asserted->user_verified);
    }
  }
}

TEST(WebauthnCeremonies, RefusedRegistrations) {
  // Makes an edit that keeps the first n bytes. 36 is one short of the fixed header, 60 falls
  // inside the credential ID (55 to 66) and 80 inside the key, which starts at 67. The last
  // therefore ends as malformed CBOR, not as malformed authenticator data.
  auto cut = [](std::size_t n) { return [n](std::string& s) { s.resize(n); }; };
  struct Case {
    std::string name;
    std::function<void(Ceremony&, Expectations&)> change;
    Reason want;
  };
  // The checks run in a fixed order and the first failure decides, so each change must leave the
  // earlier checks satisfied. With no challenge expected, both sides are empty and would compare
  // equal, yet the ceremony has to be refused.
  const Case cases[] = {
      {"an assertion's type", [](Ceremony& c, Expectations&) { c.type = "webauthn.get"; },
       Reason::kWrongType},
      {"another challenge",
       [](Ceremony& c, Expectations&) { c.challenge = base::Base64UrlEncode("old one"); },
       Reason::kWrongChallenge},
      {"no challenge expected", [](Ceremony& c, Expectations& e) { c.challenge = e.challenge = ""; },
       Reason::kWrongChallenge},
      {"wrong origin", [](Ceremony& c, Expectations&) { c.origin = "https://evil.example"; },
       Reason::kWrongOrigin},
      {"origin differing in a slash", [](Ceremony& c, Expectations&) { c.origin += "/"; },
       Reason::kWrongOrigin},
      {"cross-origin frame",
       [](Ceremony& c, Expectations&) { c.client_data_extra = R"(,"crossOrigin":true)"; },
       Reason::kCrossOrigin},
      {"client data not JSON", [](Ceremony& c, Expectations&) { c.client_data_extra = ","; },
       Reason::kMalformedClientData},
      {"wrong rpIdHash", [](Ceremony& c, Expectations&) { c.rp_id = "evil.example"; },
       Reason::kWrongRpIdHash},
      {"user not present", [](Ceremony& c, Expectations&) { c.flags = Flags::kUserVerified; },
       Reason::kUserNotPresent},
      {"verification required, missing",
       [](Ceremony& c, Expectations& e) {
         // Dropping the UV flag is accepted by default, so the expectation has to be raised as
         // well.
         c.flags = Flags::kUserPresent;
         e.require_user_verification = true;
       },
       Reason::kUserNotVerified},
      {"no attested data",
       [](Ceremony& c, Expectations&) {
         c.edit_auth_data = [](std::string& s) {
           // Byte 32 holds the flags, right after the hash.
           s[32] = static_cast<char>(s[32] & ~Flags::kAttestedData);
           // Cuts off the credential data too. With the flag cleared, those bytes would count as
           // left over and give kMalformedAuthData before the missing data is noticed.
           s.resize(37);
         };
       },
       Reason::kNoCredentialData},
      {"authData truncated in the header", [&](Ceremony& c, Expectations&) { c.edit_auth_data = cut(36); },
       Reason::kMalformedAuthData},
      {"authData truncated in the credential ID",
       [&](Ceremony& c, Expectations&) { c.edit_auth_data = cut(60); }, Reason::kMalformedAuthData},
      {"authData truncated in the key", [&](Ceremony& c, Expectations&) { c.edit_auth_data = cut(80); },
       Reason::kMalformedCbor},
      {"bytes after the key",
       [](Ceremony& c, Expectations&) { c.edit_auth_data = [](std::string& s) { s += 'x'; }; },
       Reason::kMalformedAuthData},
      {"ES384 key",
       [](Ceremony& c, Expectations&) {
         // Consistent in itself, with 48-byte coordinates for its curve, so it is refused for the
         // algorithm and not for its shape.
         c.cose = Map({{Int(1), Int(2)},
                       {Int(3), Int(-35)},
                       {Int(-1), Int(2)},
                       {Int(-2), Bytes(std::string(48, 1))},
                       {Int(-3), Bytes(std::string(48, 2))}});
         // Without a statement nothing is signed, so only the key can be the reason for the
         // refusal.
         c.fmt = "none";
       },
       Reason::kUnsupportedAlgorithm},
      {"algorithm not offered",
       [](Ceremony& c, Expectations& e) {
         c.key = &Key(Algorithm::kRs256);
         // The RS256 key itself is valid and supported; it is refused only because the caller's
         // list leaves it out.
         e.algorithms = {Algorithm::kEs256, Algorithm::kEdDsa};
       },
       Reason::kUnsupportedAlgorithm},
      {"point off the curve",
       [](Ceremony& c, Expectations&) {
         // Both coordinates have the right length of 32 bytes, so the key passes the size check
         // and fails only because the point is not on P-256.
         c.cose = Map({{Int(1), Int(2)},
                       {Int(3), Int(-7)},
                       {Int(-1), Int(1)},
                       {Int(-2), Bytes(std::string(32, 1))},
                       {Int(-3), Bytes(std::string(32, 2))}});
         c.fmt = "none";
       },
       Reason::kMalformedKey},
      {"bad signature",
       [](Ceremony& c, Expectations&) { c.edit_signature = [](std::string& s) { s[s.size() / 2] ^= 1; }; },
       Reason::kBadSignature},
      {"signed by another key", [](Ceremony& c, Expectations&) { c.signer = &Key(Algorithm::kEdDsa); },
       Reason::kBadSignature},
      {"packed alg not the key's", [](Ceremony& c, Expectations&) { c.statement_alg = -8; },
       Reason::kUnsupportedAttestation},
      {"another format", [](Ceremony& c, Expectations&) { c.fmt = "tpm"; }, Reason::kUnsupportedAttestation},
  };
  for (const Case& test : cases) {
    // Fresh for each case, so no change carries over to the next.
    Ceremony c;
    Expectations e = Expect();
    test.change(c, e);
    // The credential is built after the change, and from the changed ceremony, so its signature
    // fits unless the case meant to spoil it.
    const auto result = VerifyRegistration(Register(c), e);
    ASSERT_FALSE(result.has_value()) << test.name;
    EXPECT_EQ(result.error().reason, test.want) << test.name << ": " << result.error().message;
    // The message has to be the fixed text, without details of the input.
    EXPECT_EQ(result.error().message, ReasonText(test.want)) << test.name;
  }
}

// Covers attestation objects that a Ceremony cannot describe: broken CBOR, missing or repeated
// members, and statements that do not go with their format.
TEST(WebauthnCeremonies, RefusedRegistrationObjects) {
  const RegistrationCredential good = Register(Ceremony{});
  struct Case {
    std::string name;
    RegistrationCredential credential;
    Reason want;
  };
  // Replaces the attestation object alone; the ID and client data stay those of the good
  // registration.
  auto with_object = [&](std::string bytes) {
    RegistrationCredential r = good;
    r.attestation_object = base::Base64UrlEncode(bytes);
    return r;
  };
  RegistrationCredential bad_base64 = good;
  // "*" is not in the base64url alphabet, so decoding fails before the client data is looked at.
  bad_base64.client_data_json += "*";
  RegistrationCredential other_id = good;
  // The attestation object still holds "credential-1", so the two IDs disagree.
  other_id.id = base::Base64UrlEncode("credential-2");
  const std::string auth_data = AuthData(Ceremony{}, true);
  // A genuine signature over the client data actually sent. It makes the packed statement valid
  // apart from x5c, so that member alone causes the refusal.
  const std::string packed_sig =
      Key(Algorithm::kEs256).Sign(auth_data + Sha256(*base::Base64UrlDecode(good.client_data_json)));
  // The length case announces a text of 2^64 - 1 bytes, which the reader must refuse without
  // trying to allocate it. Its literal is split after \x63 because the hex escape would otherwise
  // swallow the "f" of "fmt". The indefinite-length map is well-formed CBOR, but only definite
  // lengths are accepted.
  const Case cases[] = {
      {"not base64url", bad_base64, Reason::kMalformedInput},
      {"not CBOR", with_object("\xff\x00garbage"), Reason::kMalformedCbor},
      {"an array, not a map", with_object("\x81\x01"), Reason::kMalformedCbor},
      {"a length the input cannot hold",
       with_object("\xa1\x63"
                   "fmt\x7b\xff\xff\xff\xff\xff\xff\xff\xff"),
       Reason::kMalformedCbor},
      {"indefinite length", with_object("\xbf\xff"), Reason::kMalformedCbor},
      {"no authData",
       with_object(Map({{Text("fmt"), Text("none")}, {Text("attStmt"), cbor_new_definite_map(0)}})),
       Reason::kMalformedCbor},
      {"a duplicate key",
       with_object(Map({{Text("fmt"), Text("none")},
                        {Text("fmt"), Text("none")},
                        {Text("attStmt"), cbor_new_definite_map(0)},
                        {Text("authData"), Bytes(auth_data)}})),
       Reason::kMalformedCbor},
      {"attStmt not a map",
       with_object(Map({{Text("fmt"), Text("none")},
                        {Text("attStmt"), cbor_build_string("x")},
                        {Text("authData"), Bytes(auth_data)}})),
       Reason::kMalformedCbor},
      {"none with a statement",
       with_object(Map({{Text("fmt"), Text("none")},
                        {Text("attStmt"), MapItem({{Text("alg"), Int(-7)}})},
                        {Text("authData"), Bytes(auth_data)}})),
       Reason::kUnsupportedAttestation},
      {"packed with a certificate chain",  // a valid self-attestation but for the chain
       with_object(Map({{Text("fmt"), Text("packed")},
                        {Text("attStmt"), MapItem({{Text("alg"), Int(-7)},
                                                   {Text("sig"), Bytes(packed_sig)},
                                                   {Text("x5c"), cbor_new_definite_array(0)}})},
                        {Text("authData"), Bytes(auth_data)}})),
       Reason::kUnsupportedAttestation},
      {"another credential ID", other_id, Reason::kWrongCredential},
  };
  for (const Case& test : cases) {
    const auto result = VerifyRegistration(test.credential, Expect());
    ASSERT_FALSE(result.has_value()) << test.name;
    EXPECT_EQ(result.error().reason, test.want) << test.name << ": " << result.error().message;
  }
}

TEST(WebauthnCeremonies, AssertionsAndTheirRefusals) {
  struct Case {
    std::string name;
    std::function<void(Ceremony&, Expectations&)> change;
    // The count the caller has on record, passed to VerifyAssertion beside the new one from
    // Ceremony::count.
    std::uint32_t stored = 0;
    std::optional<Reason> want;  // nullopt: accepted
  };
  // Two zero counts are accepted, as from an authenticator that does not count. Once either is not
  // zero the new one must be greater: 7 to 8 passes, while 7 to 7, 7 to 3 and 7 to 0 are refused.
  // Another credential ID leaves the signature valid, since the ID is not signed, so only the
  // comparison of IDs catches it.
  const Case cases[] = {
      {"counters both zero", [](Ceremony&, Expectations&) {}, 0, std::nullopt},
      {"counter rises", [](Ceremony& c, Expectations&) { c.count = 8; }, 7, std::nullopt},
      {"counter stays", [](Ceremony& c, Expectations&) { c.count = 7; }, 7, Reason::kSignCountWentBack},
      {"counter goes back", [](Ceremony& c, Expectations&) { c.count = 3; }, 7, Reason::kSignCountWentBack},
      {"counter drops to zero", [](Ceremony&, Expectations&) {}, 7, Reason::kSignCountWentBack},
      {"a registration's type", [](Ceremony& c, Expectations&) { c.type = "webauthn.create"; }, 0,
       Reason::kWrongType},
      {"replayed challenge",
       [](Ceremony&, Expectations& e) { e.challenge = base::Base64UrlEncode("next one"); }, 0,
       Reason::kWrongChallenge},
      {"wrong origin", [](Ceremony& c, Expectations&) { c.origin = "http://example.com"; }, 0,
       Reason::kWrongOrigin},
      {"wrong rpIdHash", [](Ceremony& c, Expectations&) { c.rp_id = "sub.example.com"; }, 0,
       Reason::kWrongRpIdHash},
      {"user not present", [](Ceremony& c, Expectations&) { c.flags = 0; }, 0, Reason::kUserNotPresent},
      {"verification required, missing",
       [](Ceremony& c, Expectations& e) {
         c.flags = Flags::kUserPresent;
         e.require_user_verification = true;
       },
       0, Reason::kUserNotVerified},
      {"truncated authData",
       [](Ceremony& c, Expectations&) { c.edit_auth_data = [](std::string& s) { s.resize(36); }; }, 0,
       Reason::kMalformedAuthData},
      {"bad signature",
       [](Ceremony& c, Expectations&) { c.edit_signature = [](std::string& s) { s.back() ^= 1; }; }, 0,
       Reason::kBadSignature},
      {"empty signature",
       [](Ceremony& c, Expectations&) { c.edit_signature = [](std::string& s) { s.clear(); }; }, 0,
       Reason::kBadSignature},
      {"another user's credential", [](Ceremony& c, Expectations&) { c.signer = &Key(Algorithm::kRs256); }, 0,
       Reason::kBadSignature},
      {"another credential ID", [](Ceremony& c, Expectations&) { c.credential_id = "credential-2"; }, 0,
       Reason::kWrongCredential},
  };
  for (const Case& test : cases) {
    Ceremony c;
    Expectations e = Expect();
    test.change(c, e);
    // The stored ID and key stay the same throughout, so changing the signer or the ID in the
    // ceremony makes a mismatch.
    const auto result = VerifyAssertion(Assert(c), "credential-1", KeyOf(Algorithm::kEs256), test.stored, e);
    if (!test.want) {
      EXPECT_TRUE(result.has_value()) << test.name << ": " << result.error().message;
      // An accepted case has no error to compare, and the checks below expect one.
      continue;
    }
    ASSERT_FALSE(result.has_value()) << test.name;
    EXPECT_EQ(result.error().reason, *test.want) << test.name << ": " << result.error().message;
  }
}

TEST(WebauthnAuthenticatorData, ReadsFlagsCounterAndExtensions) {
  Ceremony c;
  // Four different bytes, so a wrong byte order would show in the value read back.
  c.count = 0x01020304;
  // UV is left out on purpose, to check that Has also answers false. AuthData adds the AT flag.
  c.flags = Flags::kUserPresent | Flags::kBackupEligible | Flags::kBackedUp | Flags::kExtensions;
  const std::string extensions = Map({{Text("credProtect"), Int(2)}});
  // The extensions follow the key directly. The parser has to find the end of the key's CBOR item
  // to separate the two, which the comparisons of `public_key` and `extensions` below confirm.
  c.edit_auth_data = [&](std::string& s) { s += extensions; };
  const auto data = ParseAuthenticatorData(AuthData(c, true));
  ASSERT_TRUE(data.has_value()) << data.error().message;
  EXPECT_EQ(data->sign_count, 0x01020304u);
  EXPECT_TRUE(data->Has(Flags::kBackedUp));
  EXPECT_FALSE(data->Has(Flags::kUserVerified));
  ASSERT_TRUE(data->attested.has_value());
  EXPECT_EQ(data->attested->public_key, Key(Algorithm::kEs256).cose);
  EXPECT_EQ(data->extensions, extensions);

  // The ED flag without extensions, and extensions that are not a map.
  c.edit_auth_data = nullptr;
  // The ED flag is still set but nothing follows the key, so the announced map is missing.
  EXPECT_EQ(ParseAuthenticatorData(AuthData(c, true)).error().reason, Reason::kMalformedCbor);
  // The byte 01 is a complete CBOR integer, so it is refused for not being a map.
  c.edit_auth_data = [](std::string& s) { s += "\x01"; };
  EXPECT_EQ(ParseAuthenticatorData(AuthData(c, true)).error().reason, Reason::kMalformedCbor);
  // Here the map itself is fine and the extra byte comes after it, so the reason is the
  // authenticator data and not the CBOR.
  c.edit_auth_data = [&](std::string& s) { s += extensions + "x"; };
  EXPECT_EQ(ParseAuthenticatorData(AuthData(c, true)).error().reason, Reason::kMalformedAuthData);
}

TEST(WebauthnPublicKey, RefusesKeysThatDoNotFit) {
  struct Case {
    std::string name;
    std::string cose;
    Reason want;
  };
  // Starts as 17 headers of one-pair maps. The loop puts the key 1 behind each header, at offsets
  // 1, 3, 5 up to 33, and the last 01 is the innermost value. The result is well-formed, so only
  // its depth of 17, one past the limit of 16, is at fault.
  std::string deep(17, '\xa1');  // maps nested past the depth bound
  for (int i = 0; i < 17; ++i) deep.insert(static_cast<std::size_t>(i) * 2 + 1, 1, '\x01');
  deep += '\x01';
  // The RSA moduli start with a set top bit, so 128 bytes are exactly 1024 bits and 256 bytes
  // exactly 2048. The second size is allowed, which leaves the even exponent 65538 as the only
  // fault there. The exponents are given with an explicit length because they contain a zero byte.
  const Case cases[] = {
      {"empty", "", Reason::kMalformedCbor},
      {"nested too deep", deep, Reason::kMalformedCbor},
      {"no alg", Map({{Int(1), Int(2)}}), Reason::kUnsupportedAlgorithm},
      {"EdDSA on the wrong curve",
       Map({{Int(1), Int(1)}, {Int(3), Int(-8)}, {Int(-1), Int(4)}, {Int(-2), Bytes(std::string(32, 1))}}),
       Reason::kUnsupportedAlgorithm},
      {"ES256 with an RSA key type", Map({{Int(1), Int(3)}, {Int(3), Int(-7)}, {Int(-1), Int(1)}}),
       Reason::kUnsupportedAlgorithm},
      {"short Ed25519 key",
       Map({{Int(1), Int(1)}, {Int(3), Int(-8)}, {Int(-1), Int(6)}, {Int(-2), Bytes(std::string(31, 1))}}),
       Reason::kMalformedKey},
      {"RSA 1024",
       Map({{Int(1), Int(3)},
            {Int(3), Int(-257)},
            {Int(-1), Bytes(std::string(128, '\xc1'))},
            {Int(-2), Bytes(std::string("\x01\x00\x01", 3))}}),
       Reason::kMalformedKey},
      {"RSA even exponent",
       Map({{Int(1), Int(3)},
            {Int(3), Int(-257)},
            {Int(-1), Bytes(std::string(256, '\xc1'))},
            {Int(-2), Bytes(std::string("\x01\x00\x02", 3))}}),
       Reason::kMalformedKey},
      {"duplicate label", Map({{Int(1), Int(1)}, {Int(3), Int(-8)}, {Int(3), Int(-8)}}),
       Reason::kMalformedCbor},
  };
  for (const Case& test : cases) {
    const auto key = PublicKey::FromCose(test.cose);
    ASSERT_FALSE(key.has_value()) << test.name;
    EXPECT_EQ(key.error().reason, test.want) << test.name;
  }
}

TEST(WebauthnJson, ReadsWhatToJsonWrites) {
  Ceremony c;
  const RegistrationCredential r = Register(c);
  // Written by hand with members the parser does not use, such as rawId and
  // clientExtensionResults, to show that they do no harm.
  const std::string registration = R"({"id":")" + r.id + R"(","rawId":")" + r.id +
                                   R"(","type":"public-key","authenticatorAttachment":"platform",)"
                                   R"("clientExtensionResults":{},"response":{"clientDataJSON":")" +
                                   r.client_data_json + R"(","attestationObject":")" + r.attestation_object +
                                   R"(","transports":["usb"]}})";
  const auto parsed = ParseRegistrationJson(registration);
  ASSERT_TRUE(parsed.has_value());
  // "usb" differs from what Register fills in, so the value can only come from the JSON.
  EXPECT_EQ(parsed->transports, std::vector<std::string>{"usb"});
  EXPECT_TRUE(VerifyRegistration(*parsed, Expect()).has_value());

  const AssertionCredential a = Assert(c);
  // Carries "userHandle":null, which must read as an empty handle and not as a wrong type.
  const std::string assertion = R"({"id":")" + a.id +
                                R"(","type":"public-key","response":{"clientDataJSON":")" +
                                a.client_data_json + R"(","authenticatorData":")" + a.authenticator_data +
                                R"(","signature":")" + a.signature + R"(","userHandle":null}})";
  const auto read = ParseAssertionJson(assertion);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->user_handle, "");
  // Both counts are 0 here, which the counter check lets pass.
  const auto verified = VerifyAssertion(*read, "credential-1", KeyOf(Algorithm::kEs256), 0, Expect());
  ASSERT_TRUE(verified.has_value()) << verified.error().message;

  // In turn: no JSON, not an object, no response, another type, a number where a string belongs,
  // and no id. Leaving out "type" is allowed, so the last two fail for their own fault.
  const char* refused[] = {
      "",
      "[]",
      R"({"id":"x","type":"public-key"})",
      R"({"id":"x","type":"password","response":{"clientDataJSON":"e30","authenticatorData":"","signature":""}})",
      R"({"id":"x","response":{"clientDataJSON":1,"authenticatorData":"","signature":""}})",
      R"({"response":{"clientDataJSON":"e30","authenticatorData":"","signature":""}})",
  };
  for (const char* json : refused) {
    const auto result = ParseAssertionJson(json);
    ASSERT_FALSE(result.has_value()) << json;
    EXPECT_EQ(result.error().reason, Reason::kMalformedInput) << json;
  }
  EXPECT_FALSE(
      ParseRegistrationJson(R"({"response":{"clientDataJSON":"e30","transports":"usb"}})").has_value());
}

// An authenticator written apart from this library (testdata/authenticator.py:
// its own CBOR, python3-cryptography's keys and signatures) registers and signs
// in with each algorithm; the keys we store are the ones it holds.
TEST(WebauthnInterop, IndependentAuthenticatorIsAccepted) {
  const std::string python = "/usr/bin/python3";  // Debian's, with python3-cryptography
  // A trial import, since the interpreter may be there without the module. A nonzero status covers
  // both cases.
  if (std::system((python + " -c 'import cryptography' >/dev/null 2>&1").c_str()) != 0) {
    // Set to "1", this turns the skip into a failure, so that an environment meant to have Python
    // cannot pass without running the test.
    const char* required = std::getenv("KEYVANE_TEST_REQUIRE_SERVICES");
    if (required != nullptr && std::string(required) == "1")
      FAIL() << "/usr/bin/python3 with cryptography is missing";
    GTEST_SKIP() << "/usr/bin/python3 with cryptography is missing (Debian: python3-cryptography)";
  }
  // The script receives the ID, origin and challenge that Expect() uses, so its answers can be
  // verified against the same expectations.
  FILE* pipe =
      popen((python + " " + KEYVANE_WEBAUTHN_AUTHENTICATOR + " example.com https://example.com " + kChallenge)
                .c_str(),
            "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // Called after the output was read to its end, so the script is not cut off while writing.
  // pclose waits for it and answers its exit status.
  ASSERT_EQ(pclose(pipe), 0) << output;

  std::istringstream lines(output);
  std::set<int> algorithms;
  // Each line is one JSON object holding a whole run: alg, registration, assertion and spki.
  for (std::string line; std::getline(lines, line);) {
    const boost::json::object run = boost::json::parse(line).as_object();
    const int alg = static_cast<int>(run.at("alg").as_int64());
    SCOPED_TRACE(alg);
    algorithms.insert(alg);
    // Serialised again so that the library gets text to parse, as it would from a browser.
    const auto credential = ParseRegistrationJson(boost::json::serialize(run.at("registration")));
    ASSERT_TRUE(credential.has_value());
    const auto registered = VerifyRegistration(*credential, Expect());
    ASSERT_TRUE(registered.has_value()) << registered.error().message;
    EXPECT_EQ(static_cast<int>(registered->public_key.algorithm()), alg);
    // Compares the key as the script encoded it with the library's own DER, so a mistake in
    // reading the COSE key would show.
    EXPECT_EQ(base::Base64UrlEncode(registered->public_key.SpkiDer()), run.at("spki").as_string());
    EXPECT_EQ(registered->transports, std::vector<std::string>{"usb"});

    const auto assertion = ParseAssertionJson(boost::json::serialize(run.at("assertion")));
    ASSERT_TRUE(assertion.has_value());
    // Read again from the COSE bytes, as a caller would do with the stored form.
    const auto key = PublicKey::FromCose(registered->public_key.cose());
    ASSERT_TRUE(key.has_value());
    // Uses the count from the registration as the stored one. As the new count is 1 and has to be
    // greater, the registration must have answered 0.
    const auto signed_in =
        VerifyAssertion(*assertion, registered->credential_id, *key, registered->sign_count, Expect());
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message;
    EXPECT_EQ(signed_in->user_handle, "user-7");
    EXPECT_EQ(signed_in->sign_count, 1u);
  }
  // Without this, a script that printed nothing or left out an algorithm would pass, because the
  // loop would simply run fewer times.
  EXPECT_EQ(algorithms, (std::set<int>{-7, -8, -257}));
}

}  // namespace
}  // namespace webauthn
