// Log lines for machines: with the JSON format on, each line of the standard
// log and of the request log is one JSON object,
//
//   {"time":"2026-12-24T21:50:31.042+01:00","level":"info","msg":"Using in memory store to save sessions"}
//
// with `time` in RFC 3339 (local time with its offset, milliseconds),
// `level`, `msg`, and further members for the fields a line carries (the
// request log: status, latency_seconds, client, method, path, errors).
// Texts are escaped as JSON strings; bytes that are not UTF-8 become U+FFFD.
// The text format, the default, is left exactly as it is.
//
// Thread safety: SetLogFormat and SetLogLevel are for start-up; the rest is
// safe everywhere.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

enum class LogFormat { kText, kJson };

void SetLogFormat(LogFormat format);
LogFormat CurrentLogFormat();

// The least level a line needs to be written (LOG_LEVEL): debug lines only
// with kDebug; kWarning and kError also leave out routine information.
enum class LogLevel { kDebug, kInfo, kWarning, kError };
void SetLogLevel(LogLevel level);
LogLevel CurrentLogLevel();
// "debug", "info", "warning" or "error"; ParseLogLevel is its inverse.
std::string_view LevelName(LogLevel level);
bool ParseLogLevel(std::string_view name, LogLevel& level);

// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view text);

// The local time of `unix_nanos` in RFC 3339 with milliseconds and offset.
std::string Rfc3339(long long unix_nanos);

// One JSON line (newline included) of the current time, `level`, `msg` and
// `fields`: (name, value already written as JSON, e.g. JsonString(...) or a number).
std::string JsonLine(std::string_view level, std::string_view msg,
                     const std::vector<std::pair<std::string_view, std::string>>& fields = {});

// The level of a standard log line, read from how it begins: "error" for an
// error's lead-in ("Error ...", "... error:", "failed"), "warning" for
// "WARNING", else "info".
std::string_view LevelOf(std::string_view text);
// Whether a line of `level` ("debug", "info", ...) passes CurrentLogLevel().
bool LevelShown(std::string_view level);

}  // namespace base
