// Buffered writing of the process's log streams (standard output and standard
// error). Lines are gathered in memory and written with one write call:
// within 50 ms of being added, at once when a line is marked urgent (an
// error), when the buffer grows past 64 KiB, at exit, and when the process is
// ended by a signal whose default action ends it (SIGTERM, SIGINT, SIGHUP)
// or by a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). Signal handlers
// are only installed for signals that have none yet, and the signal then
// takes its default course.
//
//   base::WriteLog(stdout, line);          // complete lines, formatted by the caller
//   base::WriteLog(stderr, line, true);    // urgent: written before WriteLog returns
//
// The writer knows nothing of line formats: callers hand it finished text.
// Other streams than stdout and stderr (a file a test reads back at once)
// are written and flushed at every call. Safe for concurrent use; the text
// of one call is never split or interleaved with another's. Writing never
// waits for a slow reader of the stream unless 64 KiB are pending.
#pragma once

#include <cstdio>
#include <string_view>

namespace base {

// Appends `text` to `stream`'s buffer; `urgent` writes it, and what came before, now.
void WriteLog(std::FILE* stream, std::string_view text, bool urgent = false);

// Writes what is buffered for stdout and stderr now (before _Exit, for example).
void FlushLogs();

}  // namespace base
