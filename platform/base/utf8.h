// UTF-8 (RFC 3629), written once for the whole tree: encoding a code point,
// decoding one sequence, checking a text, and the small measures built on
// them (code points, UTF-16 units, where a text may be cut).
//
// "Well-formed" means RFC 3629's table: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no cut-off sequence. A byte that
// begins no well-formed sequence is one bad byte: the decoder reports it
// with length 0, and the mending functions replace it, and it alone, with
// U+FFFD.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// U+FFFD REPLACEMENT CHARACTER, in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Whether `cp` is a Unicode scalar value: at most U+10FFFF and no surrogate.
// Only those have a UTF-8 form.
constexpr bool IsScalarValue(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Whether `byte` continues a sequence (10xxxxxx) rather than starting one.
constexpr bool IsUtf8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Appends the UTF-8 form of `cp` (one to four bytes), which must be a scalar value.
void AppendUtf8(std::string& out, char32_t cp);

// One decoded sequence: its code point and its length in bytes (1 to 4).
// Length 0: the text does not begin with a well-formed sequence (or is empty).
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// Decodes the sequence at the start of `text`.
constexpr Utf8Char DecodeUtf8(std::string_view text) {
  if (text.empty()) return {};
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t cp;
  // The range of the second byte: narrower after the lead bytes whose
  // sequences would otherwise reach overlong forms, surrogates or U+110000.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (text.size() < length || at(1) < low || at(1) > high) return {};
  cp = (cp << 6) | (at(1) & 0x3F);
  for (std::size_t i = 2; i < length; ++i) {
    if (!IsUtf8Continuation(text[i])) return {};
    cp = (cp << 6) | (at(i) & 0x3F);
  }
  return {cp, length};
}

// Whether all of `text` is well-formed UTF-8.
bool IsUtf8(std::string_view text);

// Appends `text` with each bad byte replaced by U+FFFD.
void AppendMendedUtf8(std::string& out, std::string_view text);
std::string MendedUtf8(std::string_view text);

// The code points of `text`, which should be well-formed: every byte but a
// continuation byte starts one.
std::size_t CountCodePoints(std::string_view text);

// The UTF-16 code units of `text`, which should be well-formed: one for each
// code point, two for one above U+FFFF (a four-byte sequence).
std::size_t CountUtf16Units(std::string_view text);

// Where `text` may be cut at most `max_bytes` in: the end when `max_bytes`
// reaches it, `max_bytes` itself when a character starts there, else the
// start of the character that byte continues. The text before it never ends
// inside a sequence.
std::size_t Utf8CutBefore(std::string_view text, std::size_t max_bytes);

// Where `text` may be cut at least `min_bytes` in: past the continuation
// bytes that follow, at most the end. The text before it holds its last
// character whole.
std::size_t Utf8CutAfter(std::string_view text, std::size_t min_bytes);

}  // namespace base
