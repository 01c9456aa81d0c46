/*
 * Turns control characters into visible escapes in one pass over the value; the returning form is
 * the appending one run on an empty string.
 */
#include "base/log_escape.h"

#include <algorithm>

namespace base {

std::string EscapeControlCharacters(std::string_view value) {
  std::string out;
  AppendEscapedControlCharacters(out, value);
  return out;
}

void AppendEscapedControlCharacters(std::string& out, std::string_view value) {
  // Taken as unsigned: where char is signed, UTF-8 bytes would be negative and count as below
  // 0x20.
  auto is_control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  auto plain_end = std::find_if(value.begin(), value.end(), is_control);
  out.append(value.begin(), plain_end);
  if (plain_end == value.end()) return;
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto it = plain_end; it != value.end(); ++it) {
    const unsigned char c = static_cast<unsigned char>(*it);
    if (!is_control(c)) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // 0x1b has the halves 1 and 11, which gives \x1b.
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
}

}  // namespace base
