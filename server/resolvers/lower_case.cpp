/*
 * Lowers an email address character by character: ASCII directly, other characters by decoding
 * them from UTF-8, mapping them through a fixed Unicode locale and encoding the result again.
 * Bytes that do not decode are copied as they are, so no input is refused.
 */
#include "server/resolvers/lower_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstddef>
#include <cstdint>

namespace keyvane::resolvers {
namespace {

// glibc's C.UTF-8 locale maps case by the Unicode character database and,
// unlike the process locale, is the same on every machine. Made once, never freed.
locale_t UnicodeLocale() {
  // A function-local static is initialised once even if several threads arrive together. newlocale
  // returns a null locale on failure, which LowerCaseEmail tests for.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// Decodes one UTF-8 sequence at `text[i]`; 0 when it is not valid UTF-8
// (truncated, overlong, a surrogate or beyond U+10FFFF).
std::size_t DecodeOne(std::string_view text, std::size_t i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms. `min` is the smallest
  // value that needs this length.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, out = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, out = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, out = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, since `byte` does not check its index.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    out = (out << 6) | (byte(i + k) & 0x3F);
  }
  // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below 0x800, and ED A0 80 to
  // the surrogate 0xD800.
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return length;
}

// Expects a valid code point and does not check it. 0xE9 gives C3 A9.
void Encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string LowerCaseEmail(std::string_view email) {
  std::string out;
  out.reserve(email.size());
  const locale_t locale = UnicodeLocale();
  for (std::size_t i = 0; i < email.size();) {
    const unsigned char lead = static_cast<unsigned char>(email[i]);
    if (lead < 0x80) {
      out += (lead >= 'A' && lead <= 'Z') ? static_cast<char>(lead + ('a' - 'A')) : static_cast<char>(lead);
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t length = DecodeOne(email, i, c);
    // Moves on by a single byte, so a valid character right after a broken one is still
    // recognised.
    if (length == 0) {
      out += email[i];
      ++i;
      continue;
    }
    // towlower_l must not be given a null locale, so without one the character stays as it is.
    if (locale != locale_t{}) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
    Encode(c, out);
    // Advances by the length read, not written: the Kelvin sign takes three bytes and its lower
    // case only one.
    i += length;
  }
  return out;
}

}  // namespace keyvane::resolvers
