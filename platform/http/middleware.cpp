/*
 * Builds the handlers that wrap the rest of a chain: one times it and writes the request line, the
 * other turns an exception into a 500. Both call Next() and then read or change the Context they
 * share, so the logger sees the final status and the errors that recovery added with AddError.
 * That needs recovery inside the logger, because an exception that reached the logger's own Next()
 * would skip the line. The text form is assembled piece by piece in one buffer and handed over in
 * a single write.
 */
#include "http/middleware.h"

#include <unistd.h>

// Frames with function, file and line from the debug information (GCC's libbacktrace).
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <sstream>
#include <typeinfo>

#include "base/log.h"
#include "base/log_escape.h"
#include "base/log_format.h"
#include "base/log_writer.h"
#include "base/second_stamp.h"
#include "base/utf8.h"

namespace http {
namespace {

// "<int>[.<frac>]" of v / unit, trailing zeros of the fraction dropped.
std::string Fraction(long long v, long long unit, int digits) {
  std::string out = std::to_string(v / unit);
  long long rem = v % unit;
  // Whole values end here; otherwise the loop below would strip an all-zero fraction down to
  // nothing and call back() on an empty string.
  if (rem == 0) return out;
  std::string frac = std::to_string(rem);
  // `unit` must be ten to the power `digits`. to_string drops the leading zeros of the remainder
  // and this restores them: 1005 / 1000 with 3 digits leaves 5, padded to "005", giving "1.005".
  frac.insert(0, digits - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  return out + "." + frac;
}

// Appends `s` right-aligned in `width` columns (µ is two bytes but one column).
void AppendPadLeft(std::string& out, std::string_view s, std::size_t width) {
  const std::size_t columns = base::CountCodePoints(s);
  if (columns < width) out.append(width - columns, ' ');
  out += s;
}

// Counts bytes, not columns, which is the same for ASCII methods; longer text is appended whole,
// never cut.
void AppendPadRight(std::string& out, std::string_view s, std::size_t width) {
  out += s;
  if (s.size() < width) out.append(width - s.size(), ' ');
}

// Anything outside 200 to 499 takes the last colour, so a 1xx looks like a 5xx.
const char* StatusColor(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// The match is case-sensitive; other methods get the plain reset sequence and so show uncoloured.
const char* MethodColor(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

constexpr const char* kReset = "\x1b[0m";

// The request line's local time.
std::string_view NowStamp() {
  thread_local base::SecondStamp stamp("%Y/%m/%d - %H:%M:%S", base::SecondStamp::kLocal);
  return stamp.For(std::time(nullptr));
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates with malloc, so the name is copied into `out` before free, which
  // accepts null. When demangling fails the raw type name is used.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

}  // namespace

std::string FormatLatency(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns <= 0) return ns == 0 ? "0s" : "-" + FormatLatency(-d);
  if (ns < 1'000) return std::to_string(ns) + "ns";
  if (ns < 1'000'000) return Fraction(ns, 1'000, 3) + "µs";
  if (ns < 1'000'000'000) return Fraction(ns, 1'000'000, 6) + "ms";
  // 65.7 s becomes 65 s here, then h = 0, m = 1 and s_ns = 5'000'000'000, giving "1m5s".
  if (ns > 60'000'000'000LL) ns -= ns % 1'000'000'000;
  long long h = ns / 3'600'000'000'000LL;
  long long m = ns / 60'000'000'000LL % 60;
  long long s_ns = ns % 60'000'000'000LL;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes follow hours even when zero: 3605 s gives "1h0m5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + Fraction(s_ns, 1'000'000'000, 9) + "s";
}

Handler Logger(LoggerOptions options, std::vector<std::string> skip_paths) {
  // Checked once, when the handler is made, so the stream must be open by then and stay open as
  // long as the handler is used.
  bool colour = isatty(fileno(options.out)) == 1;
  return [options = std::move(options), skip_paths = std::move(skip_paths), colour](Context& c) {
    for (const std::string& skip : skip_paths) {
      if (c.Path() == skip) return c.Next();
    }
    // steady_clock does not jump when the wall clock is set, so the difference stays a true
    // duration.
    auto start = std::chrono::steady_clock::now();
    c.Next();
    auto latency = std::chrono::steady_clock::now() - start;

    const Request& req = c.request();
    int status = c.response().status;
    const std::string client = options.client ? options.client(c) : c.ClientIP();
    if (base::CurrentLogFormat() == base::LogFormat::kJson) {
      std::string path = req.path;
      if (!req.raw_query.empty()) path += "?" + RedactQuery(req.raw_query, options.redact_query, "REDACTED");
      std::string errors = "[";
      // The size is above 1 once something follows the opening bracket, so a comma precedes each
      // element but the first; no errors gives "[]".
      for (const std::string& e : c.Errors()) errors += (errors.size() > 1 ? "," : "") + base::JsonString(e);
      errors += "]";
      std::string line =
          base::JsonLine(status >= 500 ? "error" : "info", "request",
                         {{"tag", base::JsonString(options.tag)},
                          {"status", std::to_string(status)},
                          {"latency_seconds", std::to_string(std::chrono::duration<double>(latency).count())},
                          {"client", base::JsonString(client)},
                          {"method", base::JsonString(req.method)},
                          {"path", base::JsonString(path)},
                          {"errors", errors}});
      base::WriteLog(options.out, line, status >= 500 || !c.Errors().empty());
      return;
    }
    // One buffer per thread for the line: formatting it allocates nothing once the buffer has grown.
    thread_local std::string line;
    line.clear();
    line += '[';
    line += options.tag;
    line += "] ";
    line += NowStamp();
    line += " |";
    if (colour) line += StatusColor(status);
    if (status >= 100 && status <= 999) {  // " %3d " without the formatter: every request has one
      // For 404: 404 / 100 = 4, 404 / 10 % 10 = 0, 404 % 10 = 4.
      const char status_text[] = {' ', static_cast<char>('0' + status / 100),
                                  static_cast<char>('0' + status / 10 % 10),
                                  static_cast<char>('0' + status % 10), ' '};
      line.append(status_text, sizeof status_text);
    } else {
      char status_text[16];
      std::snprintf(status_text, sizeof status_text, " %3d ", status);
      line += status_text;
    }
    if (colour) line += kReset;
    line += "| ";
    AppendPadLeft(line, FormatLatency(latency), 13);
    line += " | ";
    // The client address may come from X-Forwarded-For / X-Real-IP: from outside.
    AppendPadLeft(line, base::LogEscaped(client, base::LogEscape::kControl), 15);
    line += " |";
    if (colour) line += MethodColor(req.method);
    line += ' ';
    AppendPadRight(line, req.method, 7);
    if (colour) line += kReset;
    line += " \"";
    base::AppendLogEscaped(line, req.path, base::LogEscape::kQuoted);
    if (!req.raw_query.empty()) {
      line += '?';
      base::AppendLogEscaped(line, RedactQuery(req.raw_query, options.redact_query, "REDACTED"),
                             base::LogEscape::kQuoted);
    }
    line += "\"\n";
    int n = 0;
    for (const std::string& e : c.Errors()) {
      char num[16];
      // Counted from 01; two digits is a minimum, so the hundredth error shows as 100.
      std::snprintf(num, sizeof num, "%02d", ++n);
      line += "Error #";
      line += num;
      line += ": ";
      line += base::LogEscaped(e, base::LogEscape::kControl);
      line += '\n';
    }
    // A request that failed is written out at once; the others with the next flush.
    base::WriteLog(options.out, line, status >= 500 || !c.Errors().empty());
  };
}

Handler Recovery() {
  return [](Context& c) {
    std::string what;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) { what = TypeName(typeid(e)) + ": " + e.what(); } catch (...) {
      // The type is available only while the exception is being handled, so it is read inside the
      // catch block. It names thrown values that are no std::exception, such as an int.
      std::type_info* type = abi::__cxa_current_exception_type();
      what = type ? TypeName(*type) : "unknown exception";
    }
    std::ostringstream report;
    report << "[Recovery] fault recovered: " << c.Method() << " "
           << base::LogEscaped(c.Path(), base::LogEscape::kControl) << ": "
           << base::LogEscaped(what, base::LogEscape::kControl) << "\n"
           << boost::stacktrace::stacktrace();
    base::LogLine(report.str());
    c.AddError(what);
    // An answer already written keeps its status and body; the error is recorded either way.
    if (!c.Written()) {
      c.response().status = 500;
      c.response().body.clear();
      c.response().headers.Remove("Content-Type");
      c.MarkWritten();
    }
    // Needed in both cases: an outer Next() would go on to the following handlers once this one
    // returns.
    c.Abort();
  };
}

}  // namespace http
