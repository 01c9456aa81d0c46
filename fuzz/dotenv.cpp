// The .env reader on arbitrary file text. References resolve through a lookup
// that knows two names, so that expansion is exercised as well.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dotenv/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  dotenv::Lookup lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/jane");
    if (name == "EMPTY") return std::string();
    return std::nullopt;
  };
  auto pairs = dotenv::Parse(text, lookup);
  (void)pairs;
  return 0;
}
