/*
 * Rewrites a value byte by byte so that it stays on one log line. The form is reduced to two
 * flags, and one predicate decides from them which bytes pass unchanged. The loop alternates
 * between copying a run of such bytes and escaping the single byte or UTF-8 sequence that stopped
 * the run. Existing text in the output string is kept, which lets callers build a line piece by
 * piece.
 */
#include "base/log_escape.h"

#include <algorithm>

#include "base/utf8.h"

namespace base {

void AppendLogEscaped(std::string& out, std::string_view value, LogEscape form) {
  const bool quoted = form != LogEscape::kControl;
  const bool json = form == LogEscape::kJson;
  auto plain = [&](unsigned char c) {
    return c >= 0x20 && c != 0x7f && !(quoted && (c == '"' || c == '\\')) && !(json && c >= 0x80);
  };
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < value.size()) {
    const auto run_end = std::find_if_not(value.begin() + static_cast<std::ptrdiff_t>(i), value.end(),
                                          [&](char c) { return plain(static_cast<unsigned char>(c)); });
    const auto run = static_cast<std::size_t>(run_end - value.begin()) - i;
    out.append(value.substr(i, run));
    i += run;
    // A run can reach the end of the value, and value[i] would then be out of range.
    if (i == value.size()) break;
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {  // only in the JSON form
      const std::size_t length = DecodeUtf8(value.substr(i)).length;
      if (length == 0) {
        out += kReplacementCharacter;
        // Skipping a single byte lets decoding resume at the next one, so a cut sequence E2 82
        // yields two replacement characters.
        ++i;
      } else {
        out.append(value.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += json ? "\\u00" : "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
}

std::string LogEscaped(std::string_view value, LogEscape form) {
  std::string out;
  out.reserve(value.size());
  AppendLogEscaped(out, value, form);
  return out;
}

}  // namespace base
