// The JWT decoder: splitting, base64url and JSON decoding of the segments,
// reading the registered claims and validating under a fixed key. Also
// base64url itself: decoding what was encoded gives the bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jwt/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto round_trip = jwt::Base64UrlDecode(jwt::Base64UrlEncode(text));
  if (!round_trip || *round_trip != text) std::abort();

  jwt::VerifyResult<jwt::RegisteredClaims> verified =
      jwt::Verify<jwt::RegisteredClaims>(text, "secret", 1700000000);
  if (verified.ok() && text.find('.') == std::string_view::npos) std::abort();
  if (verified.error && verified.error->failures() == 0) std::abort();
  return 0;
}
