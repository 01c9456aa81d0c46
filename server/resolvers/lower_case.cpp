#include "server/resolvers/lower_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstddef>
#include <cstdint>

#include "base/utf8.h"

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
    auto [c, length] = base::DecodeUtf8(email.substr(i));
    if (length == 0) {
      out += email[i];
      ++i;
      continue;
    }
    if (locale != locale_t{}) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
    base::AppendUtf8(out, c);
    i += length;
  }
  return out;
}

}  // namespace keyvane::resolvers
