// The base32 decoder of one-time-password secrets, and code verification on
// any text: an accepted text decodes to at most 5/8 of its symbols, encoding
// what it decoded to gives a text that decodes to the same bytes, and any
// bytes survive an encode-decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "otp/otp.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(otp::Base32Decode(otp::Base32Encode(text)) == text);
  if (const auto bytes = otp::Base32Decode(text)) {
    Check(bytes->size() <= size * 5 / 8);
    Check(otp::Base32Decode(otp::Base32Encode(*bytes)) == *bytes);
  }
  // A code is accepted only as six digits; whatever matches is in the window.
  const auto step = otp::Verify("12345678901234567890", text, 1'700'000'000, std::nullopt);
  if (step) {
    Check(size == 6);
    Check(*step + 1 >= 1'700'000'000 / 30 && *step <= 1'700'000'000 / 30 + 1);
  }
  return 0;
}
