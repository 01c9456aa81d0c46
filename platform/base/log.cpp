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
void WriteLine(std::string_view line, bool urgent) {
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_sink) {
    log_sink->write(line.data(), static_cast<std::streamsize>(line.size()));
    log_sink->flush();
  } else {
    WriteLog(stderr, line, urgent);
  }
}

void Write(std::string_view text, bool urgent) {
  std::string line;
  if (CurrentLogFormat() == LogFormat::kJson) {
    line = JsonLine(LevelOf(text), text);
  } else {
    line.reserve(21 + text.size());
    AppendLocalTimestamp(line, std::time(nullptr));
    line += ' ';
    line += text;
    line += '\n';
  }
  WriteLine(line, urgent);
}
}  // namespace

void LogLine(std::string_view text) { Write(text, true); }

void InfoValuesLine(std::string_view text) {
  if (CurrentLogFormat() == LogFormat::kJson) return Write(text, false);
  // One buffer per thread: a line of routine information allocates nothing once it has grown.
  thread_local std::string line;
  line.clear();
  AppendLocalTimestamp(line, std::time(nullptr));
  line += ' ';
  AppendEscapedControlCharacters(line, text);
  line += '\n';
  WriteLine(line, false);
}

void LogValuesLine(std::string_view text) {
  if (CurrentLogFormat() == LogFormat::kJson) return LogLine(text);
  LogLine(EscapeControlCharacters(text));
}

void FatalValuesLine(int status, std::string_view text) {
  if (CurrentLogFormat() == LogFormat::kJson) FatalLine(status, text);
  FatalLine(status, EscapeControlCharacters(text));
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
