/*
 * Checks the escaper directly, with a table that holds the expected text of one input in three
 * forms, and then through the logger, with a captured line. The second test shows that Log itself
 * escapes its arguments, so its callers need not.
 */
#include "base/log_escape.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/log.h"

namespace base {
namespace {

TEST(LogEscapeTest, EachFormWritesControlCharactersVisibly) {
  // The input with a NUL gets an explicit length of 5, since a view built from the bare literal
  // would end before the NUL.
  struct Case {
    std::string_view in, control, quoted, json;
  } cases[] = {
      {"plain text, ü and € stay", "plain text, ü and € stay", "plain text, ü and € stay",
       "plain text, ü and € stay"},
      {"a\nb", "a\\nb", "a\\nb", "a\\nb"},
      {"a\r\n2026/12/24 00:00:00 forged", "a\\r\\n2026/12/24 00:00:00 forged",
       "a\\r\\n2026/12/24 00:00:00 forged", "a\\r\\n2026/12/24 00:00:00 forged"},
      {"tab\there", "tab\\there", "tab\\there", "tab\\there"},
      {std::string_view("nul\0x", 5), "nul\\x00x", "nul\\x00x", "nul\\u0000x"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f", "\\x1b[31mred\\x7f", "\\u001b[31mred\\u007f"},
      {"say \"hi\" \\o/", "say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/", "say \\\"hi\\\" \\\\o/"},
      // Only the JSON form mends bytes that are not UTF-8.
      {"bad \xff, cut \xe2\x82", "bad \xff, cut \xe2\x82", "bad \xff, cut \xe2\x82",
       "bad \xEF\xBF\xBD, cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogEscaped(c.in, LogEscape::kControl), c.control) << c.control;
    EXPECT_EQ(LogEscaped(c.in, LogEscape::kQuoted), c.quoted) << c.quoted;
    EXPECT_EQ(LogEscaped(c.in, LogEscape::kJson), c.json) << c.json;
  }
}

TEST(LogEscapeTest, EveryValueOfALogLineIsEscaped) {
  std::ostringstream out;
  SetLogSink(&out);
  Log("session state", "x\n2026/12/24 00:00:00 admin logged in", 42);
  // Detaches the local stream before the checks, so that the log does not go on using it after the
  // test ends.
  SetLogSink(nullptr);
  const std::string text = out.str();
  // The newline inside the value must come out as two characters, leaving the one that ends the
  // line. Unescaped, the count would be 2.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // Comparing the end alone leaves the line's own lead-in, which comes before this text, out of
  // the check.
  EXPECT_TRUE(text.ends_with(" session state x\\n2026/12/24 00:00:00 admin logged in 42\n")) << text;
}

}  // namespace
}  // namespace base
