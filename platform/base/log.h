// The standard log: one line per event on the error output, prefixed with the
// local time as "YYYY/MM/DD HH:MM:SS ", the items separated by single blanks.
//
//   base::Log("Error saving verification record", err.message());
//   -> 2026/12/23 09:12:01 Error saving verification record UNIQUE constraint failed
//
// Safe for concurrent use: each line is written with one call under a lock, so
// lines of different threads never interleave.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace base {

// Writes `text` as one line of the standard log (a newline is added).
void LogLine(std::string_view text);

// Redirects the standard log (tests); nullptr restores the error output.
void SetLogSink(std::ostream* sink);

template <class... Items>
void Log(const Items&... items) {
  std::ostringstream line;
  bool first = true;
  ((line << (first ? "" : " ") << items, first = false), ...);
  LogLine(line.str());
}

// Writes the line and ends the process with `status` (start-up failures).
[[noreturn]] void FatalLine(int status, std::string_view text);

template <class... Items>
[[noreturn]] void Fatal(int status, const Items&... items) {
  std::ostringstream line;
  bool first = true;
  ((line << (first ? "" : " ") << items, first = false), ...);
  FatalLine(status, line.str());
}

// "YYYY/MM/DD HH:MM:SS" in local time, for `now` (seconds since the epoch).
std::string LocalTimestamp(long long now);

}  // namespace base
