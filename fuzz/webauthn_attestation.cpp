// Attestation objects from any bytes, through the whole registration check
// (CBOR, authenticator data, COSE key, the statement of "none" or "packed")
// with client data that passes its own checks. What is accepted holds a
// credential ID within bounds and a key that reads again from its stored form.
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
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto object = webauthn::ParseAttestationObject(bytes)) {
    Check(!object->empty_statement || (!object->alg && object->sig.empty() && !object->has_x5c));
  }
  static const std::string client_data = base::Base64UrlEncode(
      R"({"type":"webauthn.create","challenge":"Y2hhbGxlbmdl","origin":"https://example.com"})");
  const webauthn::RegistrationCredential credential{"", client_data, base::Base64UrlEncode(bytes), {}};
  const webauthn::Expectations expect{"example.com", {"https://example.com"}, "Y2hhbGxlbmdl"};
  const auto registered = webauthn::VerifyRegistration(credential, expect);
  if (registered) {
    Check(!registered->credential_id.empty() && registered->credential_id.size() <= 1023);
    Check(registered->fmt == "none" || registered->fmt == "packed");
    const auto key = webauthn::PublicKey::FromCose(registered->public_key.cose());
    Check(key.has_value() && key->SpkiDer() == registered->public_key.SpkiDer());
  } else {
    Check(registered.error().message == webauthn::ReasonText(registered.error().reason));
  }
  return 0;
}
