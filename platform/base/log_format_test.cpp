/*
 * Checks the JSON strings, times and levels on their own, then whole lines written by Log and Info
 * into a string stream set as the log sink. Log format, sink and the TZ variable belong to the
 * whole process, so a test that changes one puts it back, or it would carry over into later tests.
 * Whole lines begin with the current time and are therefore matched by regular expression.
 */
#include "base/log_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include "base/log.h"

namespace base {
namespace {

TEST(LogFormatTest, JsonStringsEscapeWhatJsonNeedsAndMendBadUtf8) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"line\nbreak\r\ttab", "\"line\\nbreak\\r\\ttab\""},
      {std::string_view("nul\0esc\x1b\x7f", 9), "\"nul\\u0000esc\\u001b\\u007f\""},
      {"ünïcødé €𝄞", "\"ünïcødé €𝄞\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong \xC0\xAF", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  // Rejected input is replaced byte by byte: the cut three-byte sequence and the overlong 0xC0
  // 0xAF give two U+FFFD each.
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

TEST(LogFormatTest, TimesAreRfc3339WithTheZone) {
  const char* old = std::getenv("TZ");
  // Copied, because setenv may overwrite or free the text getenv points to.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);  // POSIX zone rules: no zoneinfo files needed
  tzset();
  EXPECT_EQ(Rfc3339(1798023637'123456789LL), "2026-12-23T11:00:37.123Z");
  // POSIX counts zone offsets westward, so IST-5:30 lies 5:30 east of UTC and EST5 five hours
  // west.
  setenv("TZ", "IST-5:30", 1);
  // localtime_r need not read TZ again by itself, hence a tzset after each change.
  tzset();
  EXPECT_EQ(Rfc3339(1798023637'000000000LL), "2026-12-23T16:30:37.000+05:30");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(Rfc3339(1798023637'000000000LL), "2026-12-23T06:00:37.000-05:00");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(LogFormatTest, StandardLogLinesBecomeOneObjectEach) {
  std::ostringstream sink;
  SetLogSink(&sink);
  SetLogFormat(LogFormat::kJson);
  Log("Error saving verification record", "disk \"full\"\nsecond line");
  Log("Using in memory store to save sessions");
  SetLogFormat(LogFormat::kText);
  Log("back", "to text");
  SetLogSink(nullptr);
  std::string text = sink.str();
  // Group 1 is the zone, 2 the level, 3 the message with its escapes still in it.
  std::regex json_line(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)","level":"(\w+)","msg":"((?:[^"\\]|\\.)*)"\}\n)re");
  std::smatch m;
  std::string rest = text;
  ASSERT_TRUE(std::regex_search(rest, m, json_line)) << text;
  EXPECT_EQ(m.position(), 0);
  EXPECT_EQ(m[2], "error");
  EXPECT_EQ(m[3], "Error saving verification record disk \\\"full\\\"\\nsecond line");
  // The groups in `m` point into `rest`, so they are read before `rest` is replaced.
  rest = m.suffix();
  ASSERT_TRUE(std::regex_search(rest, m, json_line)) << text;
  EXPECT_EQ(m[2], "info");
  rest = m.suffix();
  EXPECT_TRUE(std::regex_match(rest, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d back to text\n)"))) << rest;
}

TEST(LogFormatTest, LevelsComeFromTheLeadIn) {
  struct Case {
    std::string_view text, level;
  } cases[] = {
      {"Error saving verification record x", "error"},
      {"smtp error: connection refused", "error"},
      {"mail task failed: boom", "error"},
      {"WARNING: ALLOWED_ORIGINS is \"*\"", "warning"},
      {"Using redis store to save sessions", "info"},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelOf(c.text), c.level) << c.text;
}

// Items are written as an output stream writes them, one blank apart, after
// the local time.
TEST(LogFormatTest, ItemsAreWrittenAsAStreamWritesThem) {
  std::ostringstream sink;
  SetLogSink(&sink);
  const std::string text = "text";
  const long long big = -9'223'372'036'854'775'807LL;
  // The integers take the to_chars path of Append, the two floating-point numbers the stream path.
  Log("fixed", text, std::string_view("view"), 'c', true, 0, -42, 7u, big, 18'446'744'073'709'551'615ULL, 2.5,
      1e-7);
  Info("info", 3);
  Info("=> host", "forged\n2026/01/01 00:00:00 line");  // a value cannot start a line of its own
  Info("short");                                        // after a longer line in the same buffer
  SetLogSink(nullptr);
  std::ostringstream expected;
  expected << "fixed text view c " << true << " 0 -42 7 " << big << " 18446744073709551615 " << 2.5 << " "
           << 1e-7;
  // A dot matches no newline, so group 1 ends with the first line.
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d info 3\n)"
                        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d => host forged\\n2026/01/01 00:00:00 line\n)"
                        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d short\n)");
  std::smatch m;
  const std::string written = sink.str();
  ASSERT_TRUE(std::regex_match(written, m, line)) << written;
  EXPECT_EQ(m[1], expected.str());
}

}  // namespace
}  // namespace base
