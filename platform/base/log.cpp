#include "base/log.h"

#include "base/log_escape.h"
#include "base/log_format.h"
#include "base/log_writer.h"
#include "base/second_stamp.h"

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace base {
namespace {
std::mutex log_mutex;
std::ostream* log_sink = nullptr;  // guarded by log_mutex; nullptr = stderr
}  // namespace

void AppendLocalTimestamp(std::string& out, long long now) {
  thread_local SecondStamp stamp("%Y/%m/%d %H:%M:%S", SecondStamp::kLocal);
  out += stamp.For(static_cast<std::time_t>(now));
}

std::string LocalTimestamp(long long now) {
  std::string out;
  AppendLocalTimestamp(out, now);
  return out;
}

namespace {
// Writes `text` as one line; `escape`: its control characters are escaped
// first (a JSON line escapes them anyway). The line is made in a buffer of
// the thread's, which allocates nothing once it has grown.
// `level` empty: read from the words; `always`: whatever LOG_LEVEL says
// (fault reports, the last line before an exit).
void Write(std::string_view text, bool urgent, bool escape, std::string_view level = {},
           bool always = false) {
  if (level.empty()) level = LevelOf(text);
  if (!always && !LevelShown(level)) return;
  thread_local std::string line;
  if (CurrentLogFormat() == LogFormat::kJson) {
    line = JsonLine(level, text);
  } else {
    line.clear();
    AppendLocalTimestamp(line, std::time(nullptr));
    line += ' ';
    if (escape) {
      AppendLogEscaped(line, text, LogEscape::kControl);
    } else {
      line += text;
    }
    line += '\n';
  }
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_sink) {
    log_sink->write(line.data(), static_cast<std::streamsize>(line.size()));
    log_sink->flush();
  } else {
    WriteLog(stderr, line, urgent);
  }
}
}  // namespace

void LogLine(std::string_view text) { Write(text, true, false, {}, true); }

void InfoValuesLine(std::string_view text) { Write(text, true, true, "info"); }

void DebugValuesLine(std::string_view text) { Write(text, false, true, "debug"); }

void ErrorValuesLine(std::string_view text) { Write(text, true, true, "error"); }

bool DebugEnabled() { return CurrentLogLevel() == LogLevel::kDebug; }

void LogValuesLine(std::string_view text) { Write(text, true, true); }

void FatalValuesLine(int status, std::string_view text) {
  if (CurrentLogFormat() == LogFormat::kJson) FatalLine(status, text);
  FatalLine(status, LogEscaped(text, LogEscape::kControl));
}

void SetLogSink(std::ostream* sink) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_sink = sink;
}

void FatalLine(int status, std::string_view text) {
  LogLine(text);
  FlushLogs();
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace base
