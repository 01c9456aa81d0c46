// The codec kit: the RFC 4648 vectors, and the quirks each caller relies on
// (what a decoder tolerates and what it refuses).
#include "base/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {
namespace {

std::string AllBytes() {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  return all;
}

TEST(PercentTest, EncodesAllButUnreservedBytes) {
  EXPECT_EQ(PercentEncode("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(PercentEncode("a b+c/d?e=f&g%h"), "a%20b%2Bc%2Fd%3Fe%3Df%26g%25h");
  EXPECT_EQ(PercentEncode("a b+c/d?e=f&g%h", PlusIs::kSpace), "a+b%2Bc%2Fd%3Fe%3Df%26g%25h");
  EXPECT_EQ(PercentEncode("\xc3\xa9\n"), "%C3%A9%0A");       // upper-case hex
  EXPECT_EQ(PercentEncode("eyJh.eyJl-_x"), "eyJh.eyJl-_x");  // a JWT keeps its characters
  for (PlusIs plus : {PlusIs::kPlus, PlusIs::kSpace}) {
    EXPECT_EQ(PercentDecode(PercentEncode(AllBytes(), plus), plus), AllBytes());
  }
}

TEST(PercentTest, DecodesStrictly) {
  EXPECT_EQ(PercentDecode("a%2Fb+c"), "a/b+c");
  EXPECT_EQ(PercentDecode("a%2fb+c", PlusIs::kSpace), "a/b c");
  EXPECT_EQ(PercentDecode("p%40ss%3Aw%2F"), "p@ss:w/");
  for (std::string_view bad : {"%", "%4", "%zz", "a%g1", "ab%", "%%41"}) {
    EXPECT_EQ(PercentDecode(bad), std::nullopt) << bad;
    EXPECT_EQ(PercentDecode(bad, PlusIs::kSpace), std::nullopt) << bad;
  }
}

TEST(PercentTest, LenientDecodingKeepsMalformedEscapes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"a+b%20c", "a b c"}, {"%", "%"}, {"%4", "%4"}, {"%zz+", "%zz "}, {"100%", "100%"}, {"%%41", "%A"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecodeLenient(c.in, PlusIs::kSpace), c.out) << c.in;
  EXPECT_EQ(PercentDecodeLenient("a+b"), "a+b");
}

TEST(PercentTest, SplitQueryKeepsPairsRaw) {
  using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(SplitQuery(""), Pairs{});
  EXPECT_EQ(SplitQuery("a=1&&b=x+y%20&c&=v&d=e=f&"),
            (Pairs{{"a", "1"}, {"b", "x+y%20"}, {"c", ""}, {"", "v"}, {"d", "e=f"}}));
}

// RFC 4648 section 10, in both alphabets.
TEST(Base64Test, TestVectors) {
  struct Case {
    std::string_view bytes, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.std) << c.bytes;
    EXPECT_EQ(Base64Decode(c.std), c.bytes) << c.std;
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.url) << c.bytes;
    EXPECT_EQ(Base64UrlDecode(c.url), c.bytes) << c.url;
    char into[8];
    ASSERT_EQ(Base64UrlEncodedSize(c.bytes.size()), c.url.size()) << c.bytes;
    EXPECT_EQ(std::string_view(into, Base64UrlEncodeInto(c.bytes, into)), c.url) << c.bytes;
  }
  EXPECT_EQ(Base64Decode(Base64Encode(AllBytes())), AllBytes());
  EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(AllBytes())), AllBytes());
}

TEST(Base64Test, StandardAccepts) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"YW\r\nJj", "abc"},  // line breaks of MIME encoders
      {"YQ==\n", "a"},
      {"YQ=\r\n=", "a"},
      {"YR==", "a"},  // non-zero bits after the last byte are dropped
  };
  for (const Case& c : cases) EXPECT_EQ(Base64Decode(c.in), c.out) << c.in;
}

TEST(Base64Test, StandardRefuses) {
  for (std::string_view in : {
           "YQ",    // padding dropped
           "YWI",   // padding dropped
           "Y",     // one character cannot be a byte
           "Y===",  // too much padding
           "====",
           "YQ=",       // half the padding
           "YQ==YQ==",  // data after padding
           "YQ=\n=x",
           "-_-_",   // URL-safe alphabet
           "YW Jj",  // a "+" that arrived as a blank
           "YWJj\t",
           "=YWJ",
       }) {
    EXPECT_EQ(Base64Decode(in), std::nullopt) << in;
  }
}

TEST(Base64Test, UrlToleratesPaddingOnly) {
  EXPECT_EQ(Base64UrlDecode("Zg=="), "f");
  EXPECT_EQ(Base64UrlDecode("Zg="), "f");
  EXPECT_EQ(Base64UrlDecode("Zm9v="), "foo");  // trailing "=" are dropped, not counted
  for (std::string_view bad : {"Z", "Zm9vY", "Zm+v", "Zm/v", "Zm 9v", "Zg===", "Z=g", "Zm9v\n"}) {
    EXPECT_EQ(Base64UrlDecode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace base
