// The database layer's own diagnostics: failed and slow statements, on
// standard output.
#include <soci/soci.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <ostream>

#include "base/log.h"
#include "base/log_format.h"
#include "base/log_writer.h"
#include "server/db/db.h"
#include "server/db/internal.h"

namespace keyvane::db {
namespace {

std::mutex sink_mutex;
std::ostream* sink = nullptr;  // guarded by sink_mutex; nullptr = standard output

// The statement on one line, blanks collapsed.
std::string OneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    bool is_blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (is_blank) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

void Write(const std::string& text, std::string_view level) {
  if (!base::LevelShown(level)) return;
  std::string line = base::CurrentLogFormat() == base::LogFormat::kJson
                         ? base::JsonLine(level, text, {{"component", base::JsonString("db")}})
                         : base::LocalTimestamp(std::time(nullptr)) + " db: " + text + '\n';
  std::lock_guard<std::mutex> lock(sink_mutex);
  if (sink) {
    sink->write(line.data(), static_cast<std::streamsize>(line.size()));
    sink->flush();
  } else {
    base::WriteLog(stdout, line, true);  // failed and slow statements: worth seeing now
  }
}

std::string Millis(internal::Clock::duration elapsed) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fms", std::chrono::duration<double, std::milli>(elapsed).count());
  return buf;
}

}  // namespace

void SetDiagnosticSink(std::ostream* new_sink) {
  std::lock_guard<std::mutex> lock(sink_mutex);
  sink = new_sink;
}

namespace internal {

std::string ErrorText(const std::exception& error) {
  std::string text;
  if (auto* soci_error = dynamic_cast<const soci::soci_error*>(&error)) {
    text = soci_error->get_error_message();
  } else {
    text = error.what();
  }
  // SOCI's SQLite back end puts its own function name before SQLite's message.
  if (text.starts_with("sqlite3_")) {
    if (std::size_t colon = text.find(": "); colon != std::string::npos && text.find(' ') > colon) {
      text.erase(0, colon + 2);
    }
  }
  // Drivers end lines with '\n' (libpq adds DETAIL lines): join them with one blank.
  std::string out;
  bool pending_break = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      pending_break = true;
      continue;
    }
    if (pending_break) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      if (c == ' ' || c == '\t') continue;
      if (!out.empty()) out += ' ';
      pending_break = false;
    }
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void ReportFailed(std::string_view sql, std::string_view error, Clock::duration elapsed) {
  Write("failed [" + Millis(elapsed) + "] " + std::string(error) + " | " + OneLine(sql), "error");
}

void ReportNotFound(std::string_view sql, Clock::duration elapsed) {
  // A lookup that finds nothing is routine (a mistyped address, an old link):
  // the table it looked in, not the statement.
  std::string_view table = sql.substr(std::min(sql.size(), sql.find(" FROM ") + 6));
  table = table.substr(0, table.find(' '));
  Write("record not found [" + Millis(elapsed) + "] in " + std::string(table), "info");
}

void ReportIfSlow(std::string_view sql, Clock::duration elapsed) {
  if (elapsed <= kSlowStatement) return;
  Write("slow statement [" + Millis(elapsed) + " > 200ms] | " + OneLine(sql), "warning");
}

}  // namespace internal
}  // namespace keyvane::db
