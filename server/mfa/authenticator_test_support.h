// Test support (header only): a software authenticator and the browser's part
// of a ceremony. It reads the options the server answered, makes an ES256 key
// per credential, and writes the JSON of PublicKeyCredential.toJSON() with
// "none" attestation; every value a ceremony checks can be changed to make a
// refused one. Its CBOR is written here by hand, apart from the library under
// test.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"

namespace keyvane::mfa::testing {

// --- CBOR, definite lengths only -------------------------------------------------

inline std::string CborHead(int major, std::uint64_t n) {
  // The top three bits of the first byte carry the major type, the low five a length or value
  // below 24, or 24, 25 or 26 when one, two or four big-endian bytes follow. So CborHead(2, 16) is
  // the single byte 0x50, and CborHead(2, 300) is 0x59 0x01 0x2c.
  std::string out;
  const auto byte = [](std::uint64_t v) { return static_cast<char>(v & 0xff); };
  if (n < 24) {
    out += byte(static_cast<std::uint64_t>(major << 5) | n);
  } else if (n < 0x100) {
    out += byte(static_cast<std::uint64_t>(major << 5) | 24);
    out += byte(n);
  } else if (n < 0x10000) {
    out += byte(static_cast<std::uint64_t>(major << 5) | 25);
    out += byte(n >> 8);
    out += byte(n);
  } else {
    out += byte(static_cast<std::uint64_t>(major << 5) | 26);
    for (int shift = 24; shift >= 0; shift -= 8) out += byte(n >> shift);
  }
  return out;
}
inline std::string CborInt(std::int64_t v) {
  // A negative number is stored as -1 - v under major type 1: -7, the ES256 algorithm, becomes 6
  // and is written as 0x26.
  return v >= 0 ? CborHead(0, static_cast<std::uint64_t>(v))
                : CborHead(1, static_cast<std::uint64_t>(-1 - v));
}
inline std::string CborBytes(std::string_view b) { return CborHead(2, b.size()) + std::string(b); }
inline std::string CborText(std::string_view t) { return CborHead(3, t.size()) + std::string(t); }
// A map of pairs already encoded.
inline std::string CborMap(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // The head counts pairs, not items, and the pairs go out in the order given: nothing is sorted
  // or checked for duplicates, so callers list the keys in the order they want on the wire.
  std::string out = CborHead(5, pairs.size());
  for (const auto& [k, v] : pairs) out += k + v;
  return out;
}

inline std::string Sha256(std::string_view data) {
  // The result is the 32 raw bytes, not hex, because it goes as it is into the authenticator data
  // and the signed message.
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

inline std::string RandomText(std::size_t n) {
  // The string gets its full length first, since the random bytes are written straight into its
  // storage. They are binary, so whatever goes into JSON is Base64url-encoded first.
  std::string out(n, '\0');
  (void)base::RandomBytes({reinterpret_cast<unsigned char*>(out.data()), n});
  return out;
}

// What a ceremony writes; the defaults are a browser's and an authenticator's
// honest answers, each field a way to make a refused one.
struct Tamper {
  std::optional<std::string> origin = std::nullopt;       // clientData origin (default: the authenticator's)
  std::optional<std::string> rp_id = std::nullopt;        // hashed into authData (default: the options' rpId)
  std::optional<std::string> challenge = std::nullopt;    // clientData challenge (default: the options')
  std::optional<std::string> type = std::nullopt;         // clientData type
  // Changes only the label inside the key: the key pair stays P-256 and signatures still use
  // SHA-256.
  std::optional<std::int64_t> cose_alg = std::nullopt;    // the key's COSE "alg" (registration)
  // Replaces the whole object, so rp_id, flags, count and cose_alg no longer show in a
  // registration, though the counter still moves.
  std::optional<std::string> attestation = std::nullopt;  // raw attestation object bytes (registration)
  std::optional<std::uint32_t> count = std::nullopt;      // the signature counter (default: one more)
  std::optional<std::string> user_handle = std::nullopt;  // raw bytes; "" leaves it out (assertion)
  // Create adds 0x40 on top of these bits, so clearing it here has no effect on a registration.
  std::uint8_t flags = 0x05;                              // UP and UV
};

// One credential of one authenticator.
class SoftwareAuthenticator {
 public:
  // The count is the value before the first ceremony: starting at 0, the first one writes 1 and
  // the next 2.
  explicit SoftwareAuthenticator(std::string origin, std::uint32_t count = 0)
      : origin_(std::move(origin)), credential_id_(RandomText(16)), count_(count) {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  }
  ~SoftwareAuthenticator() { EVP_PKEY_free(key_); }
  // The object owns its key, and a copy would free the same key a second time.
  SoftwareAuthenticator(const SoftwareAuthenticator&) = delete;
  SoftwareAuthenticator& operator=(const SoftwareAuthenticator&) = delete;

  // Raw bytes, while the JSON answers carry the same id in Base64url.
  const std::string& credential_id() const { return credential_id_; }
  std::uint32_t count() const { return count_; }

  // navigator.credentials.create() with `options` (the server's JSON).
  std::string Create(std::string_view options, const Tamper& t = {}) {
    const boost::json::object o = boost::json::parse(options).as_object();
    const std::string rp_id(o.at("rp").as_object().at("id").as_string());
    // Kept decoded for later Get calls, which send it back as the user handle. The id must be
    // valid Base64url.
    user_handle_ = *base::Base64UrlDecode(o.at("user").as_object().at("id").as_string());
    const std::string client_data = ClientData(t.type.value_or("webauthn.create"), Challenge(o, t), t);
    // 0x40 announces the credential data appended here: a 16-byte AAGUID, the id's length in two
    // big-endian bytes (00 10 for 16), the id and the public key. After the 37 bytes of AuthData,
    // the key therefore starts at offset 71.
    const std::string auth_data = AuthData(t.rp_id.value_or(rp_id), t.flags | 0x40, NextCount(t)) +
                                  std::string(16, '\0') +
                                  std::string{static_cast<char>(credential_id_.size() >> 8),
                                              static_cast<char>(credential_id_.size() & 0xff)} +
                                  credential_id_ + Cose(t.cose_alg.value_or(-7));
    const std::string attestation =
        t.attestation.value_or(CborMap({{CborText("fmt"), CborText("none")},
                                        {CborText("attStmt"), CborMap({})},
                                        {CborText("authData"), CborBytes(auth_data)}}));
    boost::json::object response{{"clientDataJSON", base::Base64UrlEncode(client_data)},
                                 {"attestationObject", base::Base64UrlEncode(attestation)},
                                 {"transports", boost::json::array{"internal", "hybrid"}}};
    return Credential(std::move(response));
  }

  // navigator.credentials.get() with `options` (the server's JSON).
  std::string Get(std::string_view options, const Tamper& t = {}) {
    // The answer always comes from this one credential; a list of allowed credentials in the
    // options is not consulted.
    const boost::json::object o = boost::json::parse(options).as_object();
    const std::string rp_id(o.at("rpId").as_string());
    const std::string client_data = ClientData(t.type.value_or("webauthn.get"), Challenge(o, t), t);
    const std::string auth_data = AuthData(t.rp_id.value_or(rp_id), t.flags, NextCount(t));
    const std::string handle = t.user_handle.value_or(user_handle_);
    // The signature covers the authenticator data followed by the hash of the client data, so both
    // must be the very bytes sent above; serializing the JSON again with any difference would
    // break verification.
    boost::json::object response{{"clientDataJSON", base::Base64UrlEncode(client_data)},
                                 {"authenticatorData", base::Base64UrlEncode(auth_data)},
                                 {"signature", base::Base64UrlEncode(Sign(auth_data + Sha256(client_data)))}};
    // The handle is also empty when Create has not run on this object, and the field is then left
    // out.
    if (!handle.empty()) response["userHandle"] = base::Base64UrlEncode(handle);
    return Credential(std::move(response));
  }

 private:
  std::string Challenge(const boost::json::object& o, const Tamper& t) const {
    // The challenge stays in the text form the options use. The fallback is evaluated even when a
    // Tamper challenge is set, so the options must contain one either way.
    return t.challenge.value_or(std::string(o.at("challenge").as_string()));
  }
  std::string ClientData(std::string_view type, std::string_view challenge, const Tamper& t) const {
    return boost::json::serialize(boost::json::object{{"type", type},
                                                      {"challenge", challenge},
                                                      {"origin", t.origin.value_or(origin_)},
                                                      {"crossOrigin", false}});
  }
  std::uint32_t NextCount(const Tamper& t) {
    // A forced count is stored too, and later ceremonies go on from it: after 5, a forced 3 writes
    // 3 and the next default writes 4.
    count_ = t.count.value_or(count_ + 1);
    return count_;
  }
  static std::string AuthData(std::string_view rp_id, std::uint8_t flags, std::uint32_t count) {
    // Fixed layout of 37 bytes: 32 of hash, one of flags, four of counter with the highest byte
    // first, so 258 ends in 00 00 01 02.
    std::string out = Sha256(rp_id);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((count >> shift) & 0xff);
    return out;
  }
  std::string Cose(std::int64_t alg) const {
    // An uncompressed P-256 point is 65 bytes: the marker 0x04, then X at offset 1 and Y at offset
    // 33, 32 bytes each.
    unsigned char point[65];
    std::size_t size = 0;
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size);
    const std::string p(reinterpret_cast<const char*>(point), size);
    // COSE labels: 1 is the key type (2, elliptic curve with both coordinates), 3 the algorithm,
    // -1 the curve (1, P-256), -2 and -3 the coordinates.
    return CborMap({{CborInt(1), CborInt(2)},
                    {CborInt(3), CborInt(alg)},
                    {CborInt(-1), CborInt(1)},
                    {CborInt(-2), CborBytes(p.substr(1, 32))},
                    {CborInt(-3), CborBytes(p.substr(33, 32))}});
  }
  std::string Sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    std::size_t size = 0;
    // With no output buffer this call only reports the largest size a signature can take. The
    // message is passed whole, as the digest is computed inside.
    EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(size, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    // A DER-encoded ECDSA signature varies in length, so the unused tail of the buffer is cut off;
    // left in, it would be sent as part of the signature.
    sig.resize(size);
    return sig;
  }
  std::string Credential(boost::json::object response) const {
    // Both id and rawId carry this same text, since JSON cannot hold the raw bytes.
    const std::string id = base::Base64UrlEncode(credential_id_);
    return boost::json::serialize(boost::json::object{{"id", id},
                                                      {"rawId", id},
                                                      {"type", "public-key"},
                                                      {"clientExtensionResults", boost::json::object{}},
                                                      {"response", std::move(response)}});
  }

  std::string origin_;
  std::string credential_id_;
  std::uint32_t count_;
  // Raw bytes from the latest Create; a further Create replaces them but keeps the credential id
  // and key.
  std::string user_handle_;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace keyvane::mfa::testing
