// The standard log: one line per event on the error output, prefixed with the
// local time as "YYYY/MM/DD HH:MM:SS ", the items separated by single blanks.
// Log and Fatal escape control characters in the items (base/log_escape.h), so
// a value from outside cannot start a line of its own (the JSON format escapes
// them its own way); LogLine writes its text as given (multi-line fault reports).
//
//   base::Log("Error saving verification record", err.message());
//   -> 2026/12/23 09:12:01 Error saving verification record UNIQUE constraint failed
//
// Safe for concurrent use: lines of different threads never interleave. The
// lines go through the buffered writer of the error output (log_writer.h):
// Log() lines are written out at once (they report errors and events worth
// seeing now), and so are Info() lines; Debug() lines, said in the course of
// ordinary requests, within a few tens of milliseconds. A Log() line's level (in JSON
// logs, and for LOG_LEVEL) is read from its words (base::LevelOf); Info() and
// Debug() say theirs.
#pragma once

#include <charconv>
#include <concepts>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

// Writes `text` as one line of the standard log (a newline is added).
void LogLine(std::string_view text);

// LogLine of `text` with its control characters escaped (JSON lines escape
// them anyway); what Log and Fatal write through.
void LogValuesLine(std::string_view text);
[[noreturn]] void FatalValuesLine(int status, std::string_view text);
// The same as LogValuesLine, for a line of routine information (level info)
// and for a debugging aid (level debug, buffered, written only when LOG_LEVEL
// is debug).
void InfoValuesLine(std::string_view text);
void DebugValuesLine(std::string_view text);
// The same at level error, whatever its words.
void ErrorValuesLine(std::string_view text);
// Whether debug lines are written at all (callers skip building them).
bool DebugEnabled();

// Redirects the standard log (tests); nullptr restores the error output.
void SetLogSink(std::ostream* sink);

namespace log_detail {
// The items of a line as an output stream writes them, without building one
// for the common kinds (a stream costs more than the line it makes).
inline void Append(std::string& out, std::string_view text) { out += text; }
inline void Append(std::string& out, const char* text) { out += text; }
inline void Append(std::string& out, char c) { out += c; }
inline void Append(std::string& out, bool b) { out += b ? '1' : '0'; }
template <class T>
requires(std::integral<T> && !std::same_as<T, char> && !std::same_as<T, bool> &&
         !std::same_as<T, signed char> &&
         !std::same_as<T, unsigned char>) void Append(std::string& out, T value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}
template <class T>
requires(!std::convertible_to<const T&, std::string_view> && !std::integral<T>) void Append(std::string& out,
                                                                                            const T& value) {
  std::ostringstream stream;
  stream << value;
  out += stream.str();
}

template <class... Items>
void AppendJoined(std::string& line, const Items&... items) {
  bool first = true;
  ((first ? void() : line.push_back(' '), Append(line, items), first = false), ...);
}

template <class... Items>
std::string Join(const Items&... items) {
  std::string line;
  AppendJoined(line, items...);
  return line;
}
}  // namespace log_detail

template <class... Items>
void Log(const Items&... items) {
  // The fixed texts hold no control characters: what is escaped are the values.
  LogValuesLine(log_detail::Join(items...));
}

// A failure: level error whatever its words (a driver's text alone, which
// Log would read as information).
template <class... Items>
void LogError(const Items&... items) {
  ErrorValuesLine(log_detail::Join(items...));
}

// Routine information: level info whatever its words (a wrong password, a
// lookup that found nothing), left out when LOG_LEVEL is warning or error.
template <class... Items>
void Info(const Items&... items) {
  thread_local std::string text;  // one per thread, as the line it goes into
  text.clear();
  log_detail::AppendJoined(text, items...);
  InfoValuesLine(text);
}

// A debugging aid, written only when LOG_LEVEL is debug.
template <class... Items>
void Debug(const Items&... items) {
  if (!DebugEnabled()) return;
  thread_local std::string text;
  text.clear();
  log_detail::AppendJoined(text, items...);
  DebugValuesLine(text);
}

// Writes the line and ends the process with `status` (start-up failures).
[[noreturn]] void FatalLine(int status, std::string_view text);

template <class... Items>
[[noreturn]] void Fatal(int status, const Items&... items) {
  FatalValuesLine(status, log_detail::Join(items...));
}

// "YYYY/MM/DD HH:MM:SS" in local time, for `now` (seconds since the epoch).
// Each thread keeps the text of the last second it wrote.
std::string LocalTimestamp(long long now);
void AppendLocalTimestamp(std::string& out, long long now);

}  // namespace base
