/*
 * Checks parsing, strict decoding, escaping and redaction of query strings, mostly with tables of
 * input and expected output. The lenient decoding of ParseQuery, which keeps a malformed escape,
 * stands against PercentDecode, which refuses it.
 */
#include "http/query.h"

#include <gtest/gtest.h>

namespace http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseQueryTest, Cases) {
  struct Case {
    std::string_view query;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"state=ab+cd", {{"state", "ab cd"}}},  // "+" is a blank
      {"x=a%2Bb%20c", {{"x", "a+b c"}}},      // escapes
      {"x=%41%42%4a%4A", {{"x", "ABJJ"}}},
      {"flag&y=", {{"flag", ""}, {"y", ""}}},                 // no "=" and empty value
      {"&&a=1&&", {{"a", "1"}}},                              // empty pairs skipped
      {"a=b=c", {{"a", "b=c"}}},                              // first "=" splits
      {"bad=%zz&tail=%4", {{"bad", "%zz"}, {"tail", "%4"}}},  // malformed escapes kept
      {"k%20ey=v", {{"k ey", "v"}}},
      {"u=%E2%82%AC", {{"u", "\xE2\x82\xAC"}}},
  };
  for (const Case& c : cases) { EXPECT_EQ(ParseQuery(c.query).pairs(), c.pairs) << c.query; }
}

TEST(ParseQueryTest, GetGivesFirstValueAndTellsAbsentFromEmpty) {
  QueryValues q = ParseQuery("a=1&a=2&e=");
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.GetAll("a"), (std::vector<std::string>{"1", "2"}));
  // An empty value is present and compares equal to "", while a missing name gives nullopt.
  EXPECT_EQ(q.Get("e"), "");
  EXPECT_EQ(q.Get("missing"), std::nullopt);
}

TEST(PercentDecodeTest, RefusesMalformedEscapes) {
  EXPECT_EQ(PercentDecode("a%2Fb+c", false), "a/b+c");
  // The flag changes only the treatment of "+"; %2F becomes "/" either way.
  EXPECT_EQ(PercentDecode("a%2Fb+c", true), "a/b c");
  // Covers an escape with no digits, one cut off after a single digit, and ones with a character
  // that is not a hex digit.
  for (std::string_view bad : {"%", "%4", "%zz", "a%g1"}) {
    EXPECT_EQ(PercentDecode(bad, false), std::nullopt) << bad;
  }
}

TEST(QueryEscapeTest, RoundTripsEveryByte) {
  std::string all;
  // The loop variable is an int because an 8-bit counter could never reach 256. The text includes
  // the zero byte, "%" and "+", which have to survive the round trip.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(QueryUnescape(QueryEscape(all)), all);
  // The é is two bytes in UTF-8, so it becomes two escapes.
  EXPECT_EQ(QueryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  // A JWT keeps its characters.
  EXPECT_EQ(QueryEscape("eyJh.eyJl-_x"), "eyJh.eyJl-_x");
}

// Names must match as a whole, so "tokens" and "xcode" keep their values. The empty pair in
// "a=1&&token=x" stays as well.
TEST(RedactQueryTest, ReplacesOnlyTheNamedValues) {
  std::vector<std::string> names{"token", "code"};
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"token=abc&redirect_uri=http://x", "token=REDACTED&redirect_uri=http://x"},
      {"state=s&code=4%2F0Ab&scope=email", "state=s&code=REDACTED&scope=email"},
      {"tok%65n=secret", "tok%65n=REDACTED"},  // the decoded name counts
      {"tokens=1&xcode=2", "tokens=1&xcode=2"},
      {"token", "token"},
      {"a=1&&token=x", "a=1&&token=REDACTED"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactQuery(c.in, names, "REDACTED"), c.out) << c.in;
}

}  // namespace
}  // namespace http
