/*
 * Checks the escaping on the function alone, by a table of inputs and results, and through Log,
 * with a stream in place of the error output.
 */
#include "base/log_escape.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/log.h"

namespace base {
namespace {

TEST(LogEscapeTest, ControlCharactersAreWrittenVisibly) {
  // The case with a NUL gives its length, since a view made from a plain literal would end there.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain text, ü and € stay", "plain text, ü and € stay"},
      {"a\nb", "a\\nb"},
      {"a\r\n2026/12/24 00:00:00 forged", "a\\r\\n2026/12/24 00:00:00 forged"},
      {"tab\there", "tab\\there"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"back\\slash", "back\\slash"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControlCharacters(c.in), c.out) << c.out;
}

TEST(LogEscapeTest, EveryValueOfALogLineIsEscaped) {
  std::ostringstream out;
  SetLogSink(&out);
  Log("session state", "x\n2026/12/24 00:00:00 admin logged in", 42);
  // The log keeps a pointer to `out`, so it is reset while `out` still exists.
  SetLogSink(nullptr);
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(text.ends_with(" session state x\\n2026/12/24 00:00:00 admin logged in 42\n")) << text;
}

}  // namespace
}  // namespace base
