// Keys of every method: HMAC secrets, and RSA, ECDSA and Ed25519 key pairs
// held as OpenSSL EVP_PKEY, parsed once and shared by every copy of the Key.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <atomic>
#include <boost/json/serialize.hpp>

#include "base/codec.h"
#include "base/status_macros.h"
#include "jwt/jwt.h"
#include "jwt/key_impl.h"

namespace jwt {
namespace {

// Sorts the methods by how their keys are checked, made and published. `kHmac` is the one family
// without a key pair, so the public-key functions turn it away before they reach a switch.
enum class Family { kHmac, kRsa, kEc, kEd };

// One supported method. `digest` is a function pointer because the EVP_MD getters can't run at
// compile time, which keeps the table constexpr.
struct Method {
  std::string_view alg;
  Family family;
  const EVP_MD* (*digest)();
  std::string_view curve;  // EC: the OpenSSL group name; "" otherwise
  std::string_view crv;    // EC and EdDSA: the JWK "crv"
  std::size_t coordinate;  // EC: bytes of one coordinate
};

// Ed25519 hashes inside the signature scheme, and OpenSSL's sign and verify setup wants a null
// digest for it. As a function, this lets callers write `method.digest()` for every row without a
// special case.
const EVP_MD* NoDigest() { return nullptr; }

// The single list of what is supported: a name without a row, such as "none", is unknown to every
// function here. The coordinate size also fixes the JWS signature length, so ES256 gives 2 * 32 =
// 64 bytes and ES384 gives 2 * 48 = 96. Zero marks the methods whose signatures need no
// conversion.
constexpr std::array<Method, 9> kMethods{{
    {"HS256", Family::kHmac, EVP_sha256, "", "", 0},
    {"HS384", Family::kHmac, EVP_sha384, "", "", 0},
    {"HS512", Family::kHmac, EVP_sha512, "", "", 0},
    {"RS256", Family::kRsa, EVP_sha256, "", "", 0},
    {"RS384", Family::kRsa, EVP_sha384, "", "", 0},
    {"RS512", Family::kRsa, EVP_sha512, "", "", 0},
    {"ES256", Family::kEc, EVP_sha256, "prime256v1", "P-256", 32},
    {"ES384", Family::kEc, EVP_sha384, "secp384r1", "P-384", 48},
    {"EdDSA", Family::kEd, NoDigest, "", "Ed25519", 0},
}};

// Both the smallest RSA key that `Fits` accepts and the size that `Generate` makes. Raising it
// keeps the two in step, but the error text in `Fits` spells the number out.
constexpr int kMinRsaBits = 2048;

// The match is exact and case-sensitive. The result points into the static table, so it stays
// valid for the whole program; null means unsupported.
const Method* Find(std::string_view alg) {
  for (const Method& m : kMethods) {
    if (m.alg == alg) return &m;
  }
  return nullptr;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct SigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

std::string_view AsText(const unsigned char* bytes, std::size_t n) {
  return {reinterpret_cast<const char*>(bytes), n};
}

// Returns a key parameter as big-endian bytes, or an empty string on failure. With `pad` 0 the
// number takes its shortest form, as a JWK wants for RSA: 65537 becomes the three bytes 01 00 01.
// With `pad` set, leading zeros are kept, as EC coordinates need: an `x` that fits in 31 bytes
// still fills 32 for P-256.
std::string BigNumber(const EVP_PKEY* pkey, const char* name, std::size_t pad = 0) {
  BIGNUM* raw = nullptr;
  // With `raw` null, OpenSSL allocates the number, and it is ours to free.
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return {};
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  std::string out(pad != 0 ? pad : static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (pad != 0 ? BN_bn2binpad(bn.get(), bytes, static_cast<int>(pad)) < 0 : BN_bn2bin(bn.get(), bytes) < 0)
    return {};
  return out;
}

// The members of the public JWK that RFC 7638 hashes, in its (lexicographic) order.
boost::json::object RequiredMembers(const Method& method, const EVP_PKEY* pkey) {
  // boost::json::object keeps insertion order and serializes in it, so the order of the
  // assignments below decides the thumbprint. Reordering them or adding a member would change the
  // kid of every existing key.
  boost::json::object jwk;
  switch (method.family) {
    case Family::kRsa:
      jwk["e"] = base::Base64UrlEncode(BigNumber(pkey, OSSL_PKEY_PARAM_RSA_E));
      jwk["kty"] = "RSA";
      jwk["n"] = base::Base64UrlEncode(BigNumber(pkey, OSSL_PKEY_PARAM_RSA_N));
      break;
    case Family::kEc:
      jwk["crv"] = method.crv;
      jwk["kty"] = "EC";
      jwk["x"] = base::Base64UrlEncode(BigNumber(pkey, OSSL_PKEY_PARAM_EC_PUB_X, method.coordinate));
      jwk["y"] = base::Base64UrlEncode(BigNumber(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, method.coordinate));
      break;
    case Family::kEd: {
      unsigned char raw[64];
      // Holds the buffer's capacity on entry and the key's length on return, which is 32 for
      // Ed25519.
      std::size_t len = sizeof raw;
      if (EVP_PKEY_get_raw_public_key(pkey, raw, &len) != 1) len = 0;
      jwk["crv"] = method.crv;
      jwk["kty"] = "OKP";
      jwk["x"] = base::Base64UrlEncode(AsText(raw, len));
      break;
    }
    case Family::kHmac: break;
  }
  return jwk;
}

// Makes the kid from the public members alone, so the same key loaded again from PEM gets the same
// kid. The 32-byte SHA-256 digest becomes 43 base64url characters. Empty if hashing fails.
std::string Thumbprint(const Method& method, const EVP_PKEY* pkey) {
  const std::string canonical = boost::json::serialize(RequiredMembers(method, pkey));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(canonical.data(), canonical.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return base::Base64UrlEncode(AsText(digest, len));
}

// Whether `pkey` is a key of the kind `method` signs with; the error says why not.
base::Status Fits(const Method& method, EVP_PKEY* pkey) {
  const std::string wanted = "key does not fit " + std::string(method.alg) + ": ";
  switch (method.family) {
    case Family::kRsa:
      if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return base::Fail(wanted + "not an RSA key");
      // The type is tested first because a bit count means something else for other kinds: a P-256
      // key has 256 bits and would otherwise be reported as a short RSA key.
      if (EVP_PKEY_get_bits(pkey) < kMinRsaBits)
        return base::Fail(wanted + "RSA keys need 2048 bits or more");
      return {};
    case Family::kEc: {
      if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return base::Fail(wanted + "not an EC key");
      char group[64] = {};
      std::size_t len = 0;
      // A key whose group has no name fails here as well and gets the same message as one on the
      // wrong curve.
      if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &len) != 1 || method.curve != group) {
        return base::Fail(wanted + "an EC key on another curve");
      }
      return {};
    }
    case Family::kEd:
      if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519) return base::Fail(wanted + "not an Ed25519 key");
      return {};
    case Family::kHmac: break;
  }
  return base::Fail(wanted + "the method takes a shared secret");
}

// The common end of `FromPem` and `Generate`: it takes ownership of `raw`, checks it against the
// method and fills the Impl. `make` builds the Key itself; the callers pass a lambda written
// inside a Key member, which therefore has that member's access to Key.
base::Result<Key> Wrap(const Method& method, EVP_PKEY* raw, auto make) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
  // Both a failed parse and a failed generation arrive as null, and this must come before `Fits`,
  // which reads the key.
  if (!pkey) return base::Fail("could not read the private key");
  KV_RETURN_IF_ERROR(Fits(method, pkey.get()));
  auto impl = std::make_shared<Key::Impl>();
  impl->alg = method.alg;
  impl->digest = method.digest();
  impl->ec_coordinate_size = method.coordinate;
  impl->kid = Thumbprint(method, pkey.get());
  if (impl->kid.empty()) return base::Fail("could not read the public key");
  // Moved last, since the check and the thumbprint above still use the local pointer.
  impl->pkey = std::move(pkey);
  return make(std::move(impl));
}

}  // namespace

// Runs when the last Key sharing this Impl goes away. OPENSSL_cleanse is used because a plain
// memset just before the memory is freed may be optimized out. For key pairs the secret is empty
// and this does nothing.
Key::Impl::~Impl() { OPENSSL_cleanse(secret.data(), secret.size()); }

bool Key::Supports(std::string_view alg) { return Find(alg) != nullptr; }

// False for unknown names too, so a false result alone doesn't mean that the method takes a shared
// secret.
bool Key::IsAsymmetric(std::string_view alg) {
  const Method* m = Find(alg);
  return m != nullptr && m->family != Family::kHmac;
}

// The kid is the caller's choice, unlike that of a key pair, because there is no public half to
// hash. `pkey` stays null, which is what marks the Key as a secret.
base::Result<Key> Key::Secret(std::string_view alg, std::string_view secret, std::string kid) {
  const Method* method = Find(alg);
  if (method == nullptr || method->family != Family::kHmac) {
    return base::Fail("not a shared-secret method: " + std::string(alg));
  }
  auto impl = std::make_shared<Impl>();
  impl->alg = method->alg;
  impl->kid = std::move(kid);
  impl->digest = method->digest();
  impl->secret.assign(secret);
  return Key(std::move(impl));
}

base::Result<Key> Key::FromPem(std::string_view alg, std::string_view pem) {
  const Method* method = Find(alg);
  if (method == nullptr || method->family == Family::kHmac) {
    return base::Fail("not a public-key method: " + std::string(alg));
  }
  // The BIO reads the caller's bytes in place without copying them, which is fine because it is
  // gone before this function returns.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Fail("could not read the private key");
  // No passphrase: an encrypted key fails here instead of prompting on the terminal.
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
  return Wrap(*method, raw, [](std::shared_ptr<Impl> impl) { return Key(std::move(impl)); });
}

base::Result<Key> Key::Generate(std::string_view alg) {
  const Method* method = Find(alg);
  if (method == nullptr || method->family == Family::kHmac) {
    return base::Fail("not a public-key method: " + std::string(alg));
  }
  EVP_PKEY* raw = nullptr;
  switch (method->family) {
    case Family::kRsa: raw = EVP_RSA_gen(static_cast<unsigned int>(kMinRsaBits)); break;
    // The temporary string supplies the terminating NUL that a string_view doesn't promise, and it
    // lives until the call has returned.
    case Family::kEc: raw = EVP_EC_gen(std::string(method->curve).c_str()); break;
    case Family::kEd: raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case Family::kHmac: break;
  }
  return Wrap(*method, raw, [](std::shared_ptr<Impl> impl) { return Key(std::move(impl)); });
}

const std::string& Key::alg() const { return impl_->alg; }
const std::string& Key::kid() const { return impl_->kid; }
// Relies on the factories: `Wrap` never finishes without a `pkey`, and `Secret` never sets one.
bool Key::IsSecret() const { return impl_->pkey == nullptr; }

// The PEM is written unencrypted, so the caller must guard the result. Empty for a shared secret
// or when writing fails.
std::string Key::PrivatePem() const {
  if (IsSecret()) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), impl_->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed,
  // and the buffer is wiped so that the private key doesn't linger in freed memory.
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(len));
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  return pem;
}

boost::json::object Key::PublicJwk() const {
  if (IsSecret()) return {};
  // Can't be null: `alg` was copied from a row of the table.
  const Method* method = Find(impl_->alg);
  boost::json::object jwk = RequiredMembers(*method, impl_->pkey.get());
  // Added after the required members, so these three play no part in the thumbprint.
  jwk["kid"] = impl_->kid;
  jwk["alg"] = impl_->alg;
  jwk["use"] = "sig";
  return jwk;
}

// Returns the first match if two keys share a kid, and null if there is none. The pointer refers
// to a key inside the set and must not outlive it.
const Key* KeySet::Find(std::string_view kid) const {
  for (const Key& key : keys_) {
    if (key.kid() == kid) return &key;
  }
  return nullptr;
}

// Shared secrets are left out. The "keys" member is present even when nothing can be published,
// giving an empty array.
boost::json::object KeySet::Jwks() const {
  boost::json::array list;
  for (const Key& key : keys_) {
    if (!key.IsSecret()) list.push_back(key.PublicJwk());
  }
  boost::json::object jwks;
  jwks["keys"] = std::move(list);
  return jwks;
}

// Counts up from 1 across the whole process. Relaxed order still gives concurrent callers distinct
// values; it just doesn't order any other memory.
std::uint64_t KeySet::NextSerial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace internal {

std::string SignAsymmetric(const Key::Impl& key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, key.digest, nullptr, key.pkey.get()) != 1) return {};
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t len = 0;
  // The first call, without a buffer, reports the largest possible size; the second signs and sets
  // the actual one. DER signatures vary in length, hence the resize afterwards. The one-shot call
  // is required for Ed25519, which can't be fed in pieces.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) != 1) return {};
  std::string signature(len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(signature.data());
  if (EVP_DigestSign(ctx.get(), out, &len, data, input.size()) != 1) return {};
  signature.resize(len);
  if (key.ec_coordinate_size == 0) return signature;
  // OpenSSL writes ECDSA signatures in DER; JWS wants R and S as fixed-size big-endian numbers.
  const unsigned char* der = out;
  // d2i moves the pointer it is given past what it has read, so it gets `der` rather than `out`.
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(len)));
  if (!sig) return {};
  const std::size_t n = key.ec_coordinate_size;
  std::string raw(2 * n, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
  // Padding on the left keeps S at offset `n`. Without it, an R with a leading zero byte would
  // come out short and the halves would no longer line up.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), bytes, static_cast<int>(n)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), bytes + n, static_cast<int>(n)) < 0) {
    return {};
  }
  return raw;
}

// Reverses the conversion done when signing: R||S is packed back into DER, then OpenSSL checks it.
// Malformed input and internal errors give false, just like a wrong signature.
bool VerifyAsymmetric(const Key::Impl& key, std::string_view input, std::string_view signature) {
  std::string der;
  if (key.ec_coordinate_size != 0) {
    const std::size_t n = key.ec_coordinate_size;
    // Must come before the two reads of `n` bytes below. It also refuses a signature made on
    // another curve: 96 bytes where ES256 needs 64.
    if (signature.size() != 2 * n) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(n), nullptr);
    BIGNUM* s = BN_bin2bn(bytes + n, static_cast<int>(n), nullptr);
    // Once ECDSA_SIG_set0 succeeds, `sig` owns both numbers and they must not be freed here. On
    // every path into this branch they are still ours, and BN_free accepts null.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
      BN_free(r);
      BN_free(s);
      return false;
    }
    unsigned char* out = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &out);
    if (len <= 0) return false;
    der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    // The view now refers to `der`, which is declared outside this block so that it is still alive
    // for the check below.
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, key.digest, nullptr, key.pkey.get()) != 1)
    return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for an error, so the result
  // has to be compared with 1 and not used as a boolean.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
}

}  // namespace internal
}  // namespace jwt
