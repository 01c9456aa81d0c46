#include "base/log_format.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace base {
namespace {

std::atomic<LogFormat> format{LogFormat::kText};

// The length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;  // overlong
  if (n == 3) {
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return 0;  // overlong, surrogate
  }
  if (n == 4) {
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) return 0;
  }
  return n;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

void SetLogFormat(LogFormat f) { format.store(f); }
LogFormat CurrentLogFormat() { return format.load(std::memory_order_relaxed); }

namespace {
std::atomic<LogLevel> least_level{LogLevel::kInfo};
constexpr std::string_view kLevelNames[] = {"debug", "info", "warning", "error"};
}  // namespace

void SetLogLevel(LogLevel level) { least_level.store(level); }
LogLevel CurrentLogLevel() { return least_level.load(std::memory_order_relaxed); }
std::string_view LevelName(LogLevel level) { return kLevelNames[static_cast<int>(level)]; }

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
  LogLevel parsed = LogLevel::kError;
  ParseLogLevel(level, parsed);
  return parsed >= CurrentLogLevel();
}

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = Utf8Length(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that begins no valid sequence
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string Rfc3339(long long unix_nanos) {
  std::time_t t = static_cast<std::time_t>(unix_nanos / 1'000'000'000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  long offset = tm.tm_gmtoff / 60;
  char zone[32];
  if (offset == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(offset / 60 % 100),
                  static_cast<int>(offset % 60));
  }
  char millis[8];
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
    line += value;
  }
  line += "}\n";
  return line;
}

std::string_view LevelOf(std::string_view text) {
  if (text.starts_with("WARNING")) return "warning";
  if (text.starts_with("Error") || text.starts_with("Failed") || Contains(text, "error:") ||
      Contains(text, " failed") || Contains(text, "[Recovery]") || Contains(text, "unhandled fault")) {
    return "error";
  }
  return "info";
}

}  // namespace base
