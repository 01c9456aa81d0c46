#include "server/resolvers/lower_case.h"

#include <gtest/gtest.h>

namespace keyvane::resolvers {
namespace {

TEST(LowerCaseEmailTest, Cases) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"Jane.Doe@Example.COM", "jane.doe@example.com"},
      {"ÉLODIE@EXEMPLE.FR", "élodie@exemple.fr"},
      {"ΣΟΦΙΑ@ΠΑΡΑΔΕΙΓΜΑ.GR", "σοφια@παραδειγμα.gr"},     // simple mapping: no final-sigma rule
      {"ИВАН@ПРИМЕР.РФ", "иван@пример.рф"},
      {"\xF0\x90\x90\x80@x", "\xF0\x90\x90\xA8@x"},        // U+10400 DESERET CAPITAL LONG I, 4 bytes
      {"\xE2\x84\xAA@x", "k@x"},                            // KELVIN SIGN becomes a one-byte letter
      {"  Padded@Example.com ", "  padded@example.com "},  // never trimmed
      {"déjà@exemple.fr", "déjà@exemple.fr"},
  };
  for (const Case& c : cases) EXPECT_EQ(LowerCaseEmail(c.in), c.out) << c.in;
}

TEST(LowerCaseEmailTest, BytesThatAreNotUtf8StayAsTheyAre) {
  const std::string_view inputs[] = {
      "A\xFF" "B",        // never valid
      "A\xC3",            // truncated sequence
      "\xC0\xC1Q",        // overlong lead bytes
      "\xED\xA0\x80Z",    // a surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
  };
  const std::string_view expected[] = {"a\xFF" "b", "a\xC3", "\xC0\xC1q", "\xED\xA0\x80z", "\xF4\x90\x80\x80"};
  for (std::size_t i = 0; i < std::size(inputs); ++i) EXPECT_EQ(LowerCaseEmail(inputs[i]), expected[i]) << i;
}

}  // namespace
}  // namespace keyvane::resolvers
