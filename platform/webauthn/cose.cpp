// COSE_Key to OpenSSL EVP_PKEY, and signature checks under it.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "webauthn/cbor.h"
#include "webauthn/refusal.h"
#include "webauthn/webauthn.h"

namespace webauthn {

// Owns the OpenSSL key. EVP_PKEY_free accepts null, so an Impl dropped before its key was built
// needs no special case. Hold it through the shared pointer FromCose makes: a copied Impl would
// free the same key twice.
struct PublicKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

namespace {

// COSE labels (RFC 9052 section 7.1, RFC 9053 section 7).
constexpr std::int64_t kKty = 1, kAlg = 3, kCrv = -1, kX = -2, kY = -3, kN = -1, kE = -2;
// The curve numbers only mean something together with the key type, so FromCose checks both.
constexpr std::int64_t kKtyOkp = 1, kKtyEc2 = 2, kKtyRsa = 3, kCrvP256 = 1, kCrvEd25519 = 6;

// Builds a public key from named parameters; the caller owns the result, which is null on any
// failure. The params stay the caller's to free.
EVP_PKEY* FromParams(const char* type, OSSL_PARAM* params) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// Encodes the point in uncompressed form: the byte 04, then x, then y, 65 bytes for two 32-byte
// coordinates. The params hold pointers into group and point, so both must live until FromParams
// returns.
EVP_PKEY* Ec2Key(const std::string& x, const std::string& y) {
  std::string point = "\x04" + x + y;
  char group[] = "P-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  return FromParams("EC", params);
}

// Goes through a parameter builder because the numbers must reach OpenSSL as BIGNUMs. The casts to
// int cannot truncate, as FromCose limits n to 512 bytes and e to 8.
EVP_PKEY* RsaKey(const std::string& n, const std::string& e) {
  BIGNUM* bn_n =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  // Each step runs only if the ones before it succeeded, and every path reaches the frees below,
  // which all accept null.
  if (bn_n != nullptr && bn_e != nullptr && build != nullptr &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn_n) > 0 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, bn_e) > 0 &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr) {
    key = FromParams("RSA", params);
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(bn_n);
  BN_free(bn_e);
  return key;
}

}  // namespace

// Turns an encoded COSE key into a usable one. The algorithm picks the branch, and each branch
// then insists on the matching key type, curve and sizes before OpenSSL sees any bytes.
Result<PublicKey> PublicKey::FromCose(std::string_view cose) {
  const cbor::Item map = cbor::Load(cose);
  if (!map || !cbor_isa_map(map.get()) || cbor_map_size(map.get()) > 16)
    return Refuse(Reason::kMalformedCbor);
  bool duplicate = false;
  // All lookups share one duplicate flag, so it is enough to test it once after them.
  auto get = [&](std::int64_t label) { return cbor::Get(map.get(), label, &duplicate); };
  const auto kty = cbor::Int(get(kKty));
  const auto alg = cbor::Int(get(kAlg));
  // The labels of the key type's own parameters overlap (-1 is crv or n, -2 is x or e).
  const cbor_item_t* crv_item = get(kCrv);
  const cbor_item_t* x_item = get(kX);
  const cbor_item_t* y_item = get(kY);
  // This also covers the RSA branch: its later lookups of n and e use labels -1 and -2, already
  // searched here as crv and x.
  if (duplicate) return Refuse(Reason::kMalformedCbor);
  if (!kty || !alg) return Refuse(Reason::kUnsupportedAlgorithm);

  PublicKey out;
  auto impl = std::make_shared<Impl>();
  if (*alg == static_cast<std::int64_t>(Algorithm::kEs256)) {
    // A missing or non-integer curve is nullopt, which differs from kCrvP256 and is refused as
    // well.
    if (*kty != kKtyEc2 || cbor::Int(crv_item) != kCrvP256) return Refuse(Reason::kUnsupportedAlgorithm);
    const auto x = cbor::Bytes(x_item), y = cbor::Bytes(y_item);
    // Ec2Key joins the coordinates without lengths, so anything but 32 bytes each would move the
    // boundary between x and y.
    if (!x || !y || x->size() != 32 || y->size() != 32) return Refuse(Reason::kMalformedKey);
    impl->key = Ec2Key(*x, *y);
  } else if (*alg == static_cast<std::int64_t>(Algorithm::kEdDsa)) {
    if (*kty != kKtyOkp || cbor::Int(crv_item) != kCrvEd25519) return Refuse(Reason::kUnsupportedAlgorithm);
    const auto x = cbor::Bytes(x_item);
    if (!x || x->size() != 32) return Refuse(Reason::kMalformedKey);
    impl->key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(x->data()), x->size());
  } else if (*alg == static_cast<std::int64_t>(Algorithm::kRs256)) {
    if (*kty != kKtyRsa) return Refuse(Reason::kUnsupportedAlgorithm);
    const auto n = cbor::Bytes(get(kN)), e = cbor::Bytes(get(kE));
    // The modulus without leading zeros: 2048 to 4096 bits; the exponent odd and at most 64 bits.
    std::string_view modulus = n ? std::string_view(*n) : std::string_view();
    while (!modulus.empty() && modulus.front() == '\0') modulus.remove_prefix(1);
    // The exponent is big-endian, so its last byte decides whether it is odd. The usual 65537 is
    // 01 00 01: three bytes, last bit set, accepted. A single byte 01 is refused.
    if (modulus.size() < 256 || modulus.size() > 512 || !e || e->empty() || e->size() > 8 ||
        (static_cast<unsigned char>(e->back()) & 1) == 0 || (e->size() == 1 && e->back() == 1)) {
      return Refuse(Reason::kMalformedKey);
    }
    impl->key = RsaKey(std::string(modulus), *e);
  } else {
    return Refuse(Reason::kUnsupportedAlgorithm);
  }
  // One test for all three branches: the sizes were right, but OpenSSL would not build a key from
  // the values.
  if (impl->key == nullptr) return Refuse(Reason::kMalformedKey);
  out.impl_ = std::move(impl);
  out.algorithm_ = static_cast<Algorithm>(*alg);
  // Keeps the encoding exactly as received, beside the parsed key.
  out.cose_ = std::string(cose);
  return out;
}

// Given a null buffer pointer, i2d_PUBKEY allocates the output itself, hence the OPENSSL_free
// after copying. A PublicKey without a key gives "".
std::string PublicKey::SpkiDer() const {
  if (!impl_) return "";
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(impl_->key, &der);
  if (size <= 0) return "";
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

bool PublicKey::Verify(std::string_view data, std::string_view signature) const {
  if (!impl_) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally and must be given no digest; ES256 and RS256 both use SHA-256.
  const EVP_MD* md = algorithm_ == Algorithm::kEdDsa ? nullptr : EVP_sha256();
  // Only 1 from EVP_DigestVerify means a match: 0 is a wrong signature and a negative value an
  // error, so testing for non-zero would accept errors. The one-shot call is needed because
  // Ed25519 has no update and final steps.
  const bool ok =
      ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, impl_->key) > 0 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace webauthn
