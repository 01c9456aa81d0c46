// The JSON of PublicKeyCredential.toJSON() for both ceremonies (assertions
// under a fixed key, which the seed "assertion" signs with), and the same
// bytes as clientDataJSON of an assertion with a signature that cannot match:
// nothing faults, every refusal carries its reason's text, and the last is
// always refused.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const webauthn::Expectations expect{"example.com", {"https://example.com"}, "Y2hhbGxlbmdl"};
  if (const auto registration = webauthn::ParseRegistrationJson(text)) {
    const auto result = webauthn::VerifyRegistration(*registration, expect);
    if (!result) Check(result.error().message == webauthn::ReasonText(result.error().reason));
  }
  static const auto key = webauthn::PublicKey::FromCose(
      base::Base64UrlDecode("pQECAyYgASFYICtPJzZF7JN3XsouP1mxarJrgy2ZrlWWcl__"
                            "Eok5eNsWIlggtbicHZTHOkxBswytXMvMuebosvZCCBEsJBfkl7B4fTU")
          .value_or(""));
  if (!key) std::abort();
  if (const auto assertion = webauthn::ParseAssertionJson(text)) {
    const auto result = webauthn::VerifyAssertion(*assertion, "id", *key, 0, expect);
    if (!result) Check(result.error().message == webauthn::ReasonText(result.error().reason));
  }
  // The same bytes as client data, over authenticator data that would pass its checks.
  const std::string auth_data =
      base::Base64UrlDecode("o3mm9u6vuaVeN4wRgDTidR5oL6ufLTCrE9ISVYbOGUcBAAAAAQ").value_or("");
  const webauthn::AssertionCredential as_client_data{"aWQ", base::Base64UrlEncode(text),
                                                     base::Base64UrlEncode(auth_data),
                                                     base::Base64UrlEncode(std::string(70, '\x30')), ""};
  const auto result = webauthn::VerifyAssertion(as_client_data, "id", *key, 0, expect);
  Check(!result.has_value());
  return 0;
}
