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
// seeing now); Info() lines, said in the course of ordinary requests, within
// a few tens of milliseconds.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace base {

// Writes `text` as one line of the standard log (a newline is added).
void LogLine(std::string_view text);

// LogLine of `text` with its control characters escaped (JSON lines escape
// them anyway); what Log and Fatal write through.
void LogValuesLine(std::string_view text);
[[noreturn]] void FatalValuesLine(int status, std::string_view text);
// The same as LogValuesLine, for a line of routine information (buffered).
void InfoValuesLine(std::string_view text);

// Redirects the standard log (tests); nullptr restores the error output.
void SetLogSink(std::ostream* sink);

template <class... Items>
void Log(const Items&... items) {
  std::ostringstream line;
  bool first = true;
  ((line << (first ? "" : " ") << items, first = false), ...);
  // The fixed texts hold no control characters: what is escaped are the values.
  LogValuesLine(line.str());
}

template <class... Items>
void Info(const Items&... items) {
  std::ostringstream line;
  bool first = true;
  ((line << (first ? "" : " ") << items, first = false), ...);
  InfoValuesLine(line.str());
}

// Writes the line and ends the process with `status` (start-up failures).
[[noreturn]] void FatalLine(int status, std::string_view text);

template <class... Items>
[[noreturn]] void Fatal(int status, const Items&... items) {
  std::ostringstream line;
  bool first = true;
  ((line << (first ? "" : " ") << items, first = false), ...);
  FatalValuesLine(status, line.str());
}

// "YYYY/MM/DD HH:MM:SS" in local time, for `now` (seconds since the epoch).
std::string LocalTimestamp(long long now);

}  // namespace base
