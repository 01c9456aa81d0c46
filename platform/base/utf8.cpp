/*
 * Encodes, validates, mends, counts and cuts UTF-8 text held as plain bytes. Validation and
 * mending walk the text with DecodeUtf8, where a length of 0 marks a byte that begins no
 * well-formed sequence. Counting and cutting look just at whether a byte is a continuation byte,
 * so they need no decoding but presuppose well-formed text for an exact answer.
 */
#include "base/utf8.h"

#include <algorithm>

namespace base {

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, splits into 0x2, 0x02 and 0x2C, which gives the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = DecodeUtf8(text.substr(i)).length;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void AppendMendedUtf8(std::string& out, std::string_view text) {
  while (!text.empty()) {
    // ASCII runs in one append.
    auto ascii_end =
        std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    const auto run = static_cast<std::size_t>(ascii_end - text.begin());
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    if (text.empty()) break;
    const std::size_t length = DecodeUtf8(text).length;
    if (length == 0) {
      out += kReplacementCharacter;
      // Dropping one byte rather than the rest of the broken sequence keeps a valid character that
      // follows it directly. It also guarantees progress, as the length is 0 here.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
}

std::string MendedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendMendedUtf8(out, text);
  return out;
}

std::size_t CountCodePoints(std::string_view text) {
  // Each code point has exactly one byte that is not a continuation byte, so counting those counts
  // the code points.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !IsUtf8Continuation(c); }));
}

std::size_t CountUtf16Units(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    units += IsUtf8Continuation(c) ? 0 : 1;
    // The line above has counted this byte once; the extra unit makes F0 9F 98 80 count as 2.
    units += static_cast<unsigned char>(c) >= 0xF0 ? 1 : 0;  // a lead byte of four: a surrogate pair
  }
  return units;
}

std::size_t Utf8CutBefore(std::string_view text, std::size_t max_bytes) {
  // Without this return the loop could read text[max_bytes] past the end.
  if (max_bytes >= text.size()) return text.size();
  while (max_bytes > 0 && IsUtf8Continuation(text[max_bytes])) --max_bytes;
  // The cut falls before a character that would not fit: "a€b" with a limit of 2 gives 1.
  return max_bytes;
}

std::size_t Utf8CutAfter(std::string_view text, std::size_t min_bytes) {
  // Clamped so that a minimum beyond the text yields its full length. Going forward instead of
  // back, "a€b" with a minimum of 2 gives 4, after the whole character.
  std::size_t at = std::min(min_bytes, text.size());
  while (at < text.size() && IsUtf8Continuation(text[at])) ++at;
  return at;
}

}  // namespace base
