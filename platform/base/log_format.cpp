/*
 * Holds the process-wide log format and least level, and builds JSON log lines from a level, a
 * message and extra fields. Both settings are atomics, so they can be read while lines are being
 * written on other threads. Level names and enumerators convert through one table, which also
 * serves the decision whether a line is shown.
 */
#include "base/log_format.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/log_escape.h"

namespace base {
namespace {

std::atomic<LogFormat> format{LogFormat::kText};

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

void SetLogFormat(LogFormat f) { format.store(f); }
LogFormat CurrentLogFormat() { return format.load(std::memory_order_relaxed); }

namespace {
std::atomic<LogLevel> least_level{LogLevel::kInfo};
// Indexed by LogLevel's numeric value, so the order must match the enumerators. ParseLogLevel
// casts the index back, and LevelShown relies on the same order for its comparison.
constexpr std::string_view kLevelNames[] = {"debug", "info", "warning", "error"};
}  // namespace

void SetLogLevel(LogLevel level) { least_level.store(level); }
LogLevel CurrentLogLevel() { return least_level.load(std::memory_order_relaxed); }
std::string_view LevelName(LogLevel level) { return kLevelNames[static_cast<int>(level)]; }

// An unknown name leaves `level` untouched, which LevelShown uses for its default.
bool ParseLogLevel(std::string_view name, LogLevel& level) {
  for (int i = 0; i < 4; ++i) {
    if (kLevelNames[i] == name) {
      level = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

bool LevelShown(std::string_view level) {
  // A name that does not parse stays at kError, so such a line passes every threshold instead of
  // being lost.
  LogLevel parsed = LogLevel::kError;
  ParseLogLevel(level, parsed);
  return parsed >= CurrentLogLevel();
}

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendLogEscaped(out, text, LogEscape::kJson);
  out += '"';
  return out;
}

std::string Rfc3339(long long unix_nanos) {
  std::time_t t = static_cast<std::time_t>(unix_nanos / 1'000'000'000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // Minutes east of UTC: an offset of -12600 seconds gives -210, which is written below as
  // "-03:30".
  long offset = tm.tm_gmtoff / 60;
  char zone[32];
  if (offset == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is already taken, and a negative value would put a second minus into the hour and
    // minute fields.
    if (offset < 0) offset = -offset;
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(offset / 60 % 100),
                  static_cast<int>(offset % 60));
  }
  char millis[8];
  // The remainder drops the whole seconds that the date already shows: 1'500'042'000'000 ns is
  // 1500042 ms, which leaves ".042".
  std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>((unix_nanos / 1'000'000) % 1000));
  return std::string(date) + millis + zone;
}

std::string JsonLine(std::string_view level, std::string_view msg,
                     const std::vector<std::pair<std::string_view, std::string>>& fields) {
  long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string line =
      "{\"time\":\"" + Rfc3339(now) + "\",\"level\":" + JsonString(level) + ",\"msg\":" + JsonString(msg);
  for (const auto& [name, value] : fields) {
    line += ',';
    line += JsonString(name);
    line += ':';
    // Inserted verbatim, unlike the name: a text value must already have gone through JsonString,
    // or the line is not valid JSON.
    line += value;
  }
  line += "}\n";
  return line;
}

std::string_view LevelOf(std::string_view text) {
  // Tested first, so a warning that also contains " failed" stays a warning.
  if (text.starts_with("WARNING")) return "warning";
  if (text.starts_with("Error") || text.starts_with("Failed") || Contains(text, "error:") ||
      Contains(text, " failed") || Contains(text, "[Recovery]") || Contains(text, "unhandled fault")) {
    return "error";
  }
  return "info";
}

}  // namespace base
