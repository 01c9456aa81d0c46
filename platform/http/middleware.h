// The two standard middleware: the request logger and fault recovery.
// Put the logger first and recovery second, so that a fault is logged as a
// request line with its 500.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "http/context.h"

namespace http {

struct LoggerOptions {
  std::string tag = "HTTP";                 // shown as "[tag]"
  std::vector<std::string> redact_query{};  // query names whose values are logged as "REDACTED"
  std::FILE* out = stdout;                  // colours only when this is a terminal
  // Who sent the request, as the line names it; Context::ClientIP when empty.
  // A server that trusts forwarding headers only from its proxies passes the
  // same rule its limits use, so that a client cannot choose the name.
  std::function<std::string(const Context&)> client{};
};

// Runs the rest of the chain, then writes one line:
//   [tag] 2024/05/01 - 12:00:00 | 200 |      1.234567ms |       127.0.0.1 | GET     "/path?q=1"
// (status right-aligned in 3, latency in 13, client address (options.client) in 15,
// method left-aligned in 7, path with query quoted). The error texts recorded
// with AddError follow, one "Error #01: text" per line. Lines never interleave.
// Requests whose path is one of `skip_paths` (exact; probes) are not logged.
Handler Logger(LoggerOptions options = {}, std::vector<std::string> skip_paths = {});

// Runs the rest of the chain and catches any exception from it: writes the
// time, the request, the exception and a stack trace to the error output,
// records the error, and answers 500 with an empty body when nothing was
// written yet (headers already set stay), then aborts the chain.
Handler Recovery();

// A duration in its natural unit, as the request line shows it: "845ns",
// "12.5µs", "1.234567ms", "2.5s"; above a minute cut to whole seconds ("1m5s").
std::string FormatLatency(std::chrono::nanoseconds d);

}  // namespace http
