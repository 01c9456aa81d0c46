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
      {"ΣΟΦΙΑ@ΠΑΡΑΔΕΙΓΜΑ.GR", "σοφια@παραδειγμα.gr"},  // simple mapping: no final-sigma rule
      {"ИВАН@ПРИМЕР.РФ", "иван@пример.рф"},
      {"\xF0\x90\x90\x80@x", "\xF0\x90\x90\xA8@x"},        // U+10400 DESERET CAPITAL LONG I, 4 bytes
      {"\xE2\x84\xAA@x", "k@x"},                           // KELVIN SIGN becomes a one-byte letter
      {"  Padded@Example.com ", "  padded@example.com "},  // never trimmed
      {"déjà@exemple.fr", "déjà@exemple.fr"},
  };
  for (const Case& c : cases) EXPECT_EQ(LowerCaseEmail(c.in), c.out) << c.in;
}

TEST(LowerCaseEmailTest, BytesThatAreNotUtf8StayAsTheyAre) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},                                     // never valid
      {"A\xC3", "a\xC3"},                        // truncated sequence
      {"\xC0\xC1Q", "\xC0\xC1q"},                // overlong lead bytes
      {"\xED\xA0\x80Z", "\xED\xA0\x80z"},        // a surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(LowerCaseEmail(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace keyvane::resolvers
