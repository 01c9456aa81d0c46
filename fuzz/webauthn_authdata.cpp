// Authenticator data and COSE keys from any bytes: the parser keeps to its
// bounds, a key it reads reads again from its stored form to the same key,
// and an assertion over the bytes under a fixed key is refused (the
// signature is not theirs) without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/codec.h"
#include "webauthn/webauthn.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckKey(std::string_view cose) {
  const auto key = webauthn::PublicKey::FromCose(cose);
  if (!key) return;
  Check(!key->SpkiDer().empty());
  const auto again = webauthn::PublicKey::FromCose(key->cose());
  Check(again.has_value() && again->SpkiDer() == key->SpkiDer());
  Check(!key->Verify("data", std::string(64, '\0')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckKey(bytes);
  const auto parsed = webauthn::ParseAuthenticatorData(bytes);
  if (parsed) {
    Check(size >= 37 && parsed->rp_id_hash.size() == 32);
    Check(parsed->attested.has_value() == parsed->Has(webauthn::AuthenticatorData::kAttestedData));
    Check(parsed->extensions.empty() != parsed->Has(webauthn::AuthenticatorData::kExtensions));
    if (parsed->attested) {
      Check(!parsed->attested->credential_id.empty() && parsed->attested->credential_id.size() <= 1023);
      CheckKey(parsed->attested->public_key);
    }
  }
  static const auto key = webauthn::PublicKey::FromCose(
      base::Base64UrlDecode("pQECAyYgASFYICtPJzZF7JN3XsouP1mxarJrgy2ZrlWWcl__"
                            "Eok5eNsWIlggtbicHZTHOkxBswytXMvMuebosvZCCBEsJBfkl7B4fTU")
          .value_or(""));
  webauthn::AssertionCredential assertion{
      "aWQ",
      base::Base64UrlEncode(
          R"({"type":"webauthn.get","challenge":"Y2hhbGxlbmdl","origin":"https://example.com"})"),
      base::Base64UrlEncode(bytes), base::Base64UrlEncode(std::string(70, '\x30')), ""};
  webauthn::Expectations expect{"example.com", {"https://example.com"}, "Y2hhbGxlbmdl"};
  if (key) Check(!webauthn::VerifyAssertion(assertion, "id", *key, 0, expect).has_value());
  return 0;
}
