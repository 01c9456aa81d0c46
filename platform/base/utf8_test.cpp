#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace base {
namespace {

TEST(Utf8Test, TextsAreWellFormedOrNot) {
  struct Case {
    std::string_view text;
    bool utf8;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", true},   // é € 𝄞
      {"\xed\x9f\xbf \xee\x80\x80 \xf4\x8f\xbf\xbf", true},  // U+D7FF, U+E000, U+10FFFF
      {std::string_view("nul\0inside", 10), true},
      {"\xff", false},
      {"\x80 lone continuation", false},
      {"\xc0\xaf overlong slash", false},
      {"\xc1\xbf overlong", false},
      {"\xe0\x9f\xbf overlong", false},
      {"\xf0\x8f\xbf\xbf overlong", false},
      {"\xed\xa0\x80 surrogate", false},
      {"\xf4\x90\x80\x80 above U+10FFFF", false},
      {"\xf5\x80\x80\x80", false},
      {"cut \xe2\x82", false},
      {"cut \xf0\x9d\x84", false},
      {"\xe2\x28\xa1 bad second", false},
      {"\xe2\x82\x28 bad third", false},
      {"\xf0\x9d\x84\x28 bad fourth", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.text;
}

// Every scalar value is written in as many bytes as its range asks, and reads
// back as itself; no part of its form reads as a character.
TEST(Utf8Test, EveryScalarValueRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!IsScalarValue(cp)) continue;
    std::string form;
    AppendUtf8(form, cp);
    const std::size_t length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(form.size(), length) << std::hex << static_cast<unsigned>(cp);
    const Utf8Char decoded = DecodeUtf8(form + "\x80");
    ASSERT_EQ(decoded.code_point, cp) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(decoded.length, length) << std::hex << static_cast<unsigned>(cp);
    for (std::size_t cut = 1; cut < length; ++cut) {
      ASSERT_EQ(DecodeUtf8(std::string_view(form).substr(0, cut)).length, 0u)
          << std::hex << static_cast<unsigned>(cp) << " cut " << cut;
    }
  }
  EXPECT_FALSE(IsScalarValue(0xD800));
  EXPECT_FALSE(IsScalarValue(0xDFFF));
  EXPECT_FALSE(IsScalarValue(0x110000));
}

// With the test above: the decoder takes exactly the shortest forms of scalar
// values. Every string of three bytes (and a continuation byte, so that four-
// byte leads are tried too) either begins no sequence or begins the form
// AppendUtf8 writes for what it decodes to.
TEST(Utf8Test, DecoderTakesNothingButShortestForms) {
  for (unsigned bytes = 0; bytes < (1u << 24); ++bytes) {
    const char text[4] = {static_cast<char>(bytes >> 16), static_cast<char>(bytes >> 8),
                          static_cast<char>(bytes), '\x80'};
    const Utf8Char decoded = DecodeUtf8(std::string_view(text, 4));
    if (decoded.length == 0) continue;
    std::string form;
    AppendUtf8(form, decoded.code_point);
    ASSERT_TRUE(IsScalarValue(decoded.code_point)) << std::hex << bytes;
    ASSERT_EQ(form, std::string_view(text, decoded.length)) << std::hex << bytes;
  }
  EXPECT_EQ(DecodeUtf8("").length, 0u);
}

TEST(Utf8Test, MendingReplacesEachBadByte) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain, caf\xc3\xa9 \xf0\x9d\x84\x9e", "plain, caf\xc3\xa9 \xf0\x9d\x84\x9e"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut \xe2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                          // overlong
      {"\xed\xa0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},        // surrogate
      {"\xe2\x82\xe2\x82\xac", "\xEF\xBF\xBD\xEF\xBF\xBD\xe2\x82\xac"},  // a cut one before a whole one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MendedUtf8(c.in), c.out) << c.in;
    EXPECT_TRUE(IsUtf8(MendedUtf8(c.in))) << c.in;
  }
}

TEST(Utf8Test, MeasuresAndCuts) {
  EXPECT_EQ(CountCodePoints("a\xc3\xb1\xe2\x82\xac\xf0\x9d\x84\x9e"), 4u);  // a ñ € 𝄞
  EXPECT_EQ(CountUtf16Units("a\xc3\xb1\xe2\x82\xac\xf0\x9d\x84\x9e"), 5u);
  EXPECT_EQ(CountCodePoints(""), 0u);

  // "a€b": "a" at 0, "€" in bytes 1 to 3, "b" at 4.
  constexpr std::string_view kText =
      "a\xe2\x82\xac"
      "b";
  struct Case {
    std::size_t at, before, after;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 4}, {3, 1, 4}, {4, 4, 4}, {5, 5, 5}, {9, 5, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8CutBefore(kText, c.at), c.before) << c.at;
    EXPECT_EQ(Utf8CutAfter(kText, c.at), c.after) << c.at;
  }
  EXPECT_EQ(Utf8CutBefore("\x80\x80", 1), 0u);  // nothing but continuation bytes: nothing kept
}

}  // namespace
}  // namespace base
