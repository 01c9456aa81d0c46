// The multipart/form-data transport: the first line of the input is a
// Content-Type value, the rest the body. The body is parsed with the boundary
// of that Content-Type when it has one, else with a fixed boundary, so that
// both the header parser and the body parser see arbitrary input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "multipart/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t eol = input.find('\n');
  std::string_view content_type = input.substr(0, eol);
  std::string_view body = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

  auto boundary = multipart::BoundaryOf(content_type);
  auto parts = multipart::Parse(body, boundary ? std::string_view(*boundary) : std::string_view("XyZ"));
  if (parts) {
    for (const multipart::Part& p : *parts) {
      if (p.body.size() > body.size() || (!p.has_filename && !p.filename.empty())) std::abort();
    }
  }
  return 0;
}
