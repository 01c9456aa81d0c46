// The codec kit (base/codec.h): every decoder takes any bytes without a
// fault, and decoding what an encoder wrote gives the bytes back, for both
// meanings of "+" and both base64 alphabets. A decoder's accepted output is
// also bounded by its input, and standard base64 is what OpenSSL writes.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/codec.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using base::PlusIs;

  for (PlusIs plus : {PlusIs::kPlus, PlusIs::kSpace}) {
    const std::string encoded = base::PercentEncode(text, plus);
    Check(base::PercentDecode(encoded, plus) == text);
    Check(base::PercentDecodeLenient(encoded, plus) == text);
    const std::optional<std::string> strict = base::PercentDecode(text, plus);
    // Where the strict decoder accepts, the lenient one agrees with it.
    if (strict) Check(base::PercentDecodeLenient(text, plus) == *strict);
    Check(base::PercentDecodeLenient(text, plus).size() <= text.size());
  }

  const std::string std64 = base::Base64Encode(text);
  std::string openssl(4 * ((size + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(openssl.data()), data, static_cast<int>(size));
  openssl.resize(static_cast<std::size_t>(n));
  Check(std64 == openssl);
  Check(base::Base64Decode(std64) == text);
  Check(base::Base64UrlDecode(base::Base64UrlEncode(text)) == text);

  if (std::optional<std::string> bytes = base::Base64Decode(text)) {
    Check(bytes->size() <= text.size() / 4 * 3);
  }
  if (std::optional<std::string> bytes = base::Base64UrlDecode(text)) {
    // Re-encoding gives the input back up to padding and unused low bits.
    Check(base::Base64UrlEncode(*bytes).size() <= text.size());
  }
  return 0;
}
