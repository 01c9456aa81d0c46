#include "base/log_writer.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace base {
namespace {

constexpr auto kFlushInterval = std::chrono::milliseconds(50);
constexpr std::size_t kFlushAbove = 64 * 1024;
constexpr std::size_t kKeepCapacity = 256 * 1024;

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write the log to: it is dropped, as stdio would
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// One buffered stream. Appending takes `buffer_mutex` only; writing out takes
// `write_mutex` (one writer at a time, in order) and swaps the buffer out,
// so appenders never wait for the write itself.
struct Stream {
  Stream(std::FILE* f, int d) : file(f), fd(d) {}

  std::FILE* file;
  int fd;
  std::mutex buffer_mutex;
  std::string buffer;  // guarded by buffer_mutex
  std::mutex write_mutex;
  std::string writing;  // guarded by write_mutex

  void Flush() {
    std::lock_guard<std::mutex> write_lock(write_mutex);
    {
      std::lock_guard<std::mutex> lock(buffer_mutex);
      if (buffer.empty()) return;
      writing.swap(buffer);
    }
    std::fflush(file);  // whatever went through stdio before goes first
    WriteAll(fd, writing.data(), writing.size());
    writing.clear();
    if (writing.capacity() > kKeepCapacity) std::string().swap(writing);
  }

  // From a signal handler: only when no other thread is in the middle of it.
  void FlushFromSignal() {
    if (!write_mutex.try_lock()) return;
    if (buffer_mutex.try_lock()) {
      WriteAll(fd, buffer.data(), buffer.size());
      buffer.clear();
      buffer_mutex.unlock();
    }
    write_mutex.unlock();
  }
};

Stream& Out() {
  static Stream* s = new Stream{stdout, STDOUT_FILENO};  // never destroyed: used up to the last exit handler
  return *s;
}
Stream& Err() {
  static Stream* s = new Stream{stderr, STDERR_FILENO};
  return *s;
}

void FlushBoth() {
  Out().Flush();
  Err().Flush();
}

void OnSignal(int sig) {
  Out().FlushFromSignal();
  Err().FlushFromSignal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void InstallSignalFlush() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;  // someone else's
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &sa, nullptr);
  }
}

// Started with the first buffered line: flushes on the timer, and at exit.
void StartFlusher() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(FlushBoth);
    InstallSignalFlush();
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(kFlushInterval);
        FlushBoth();
      }
    }).detach();
  });
}

std::mutex through_mutex;

}  // namespace

void WriteLog(std::FILE* stream, std::string_view text, bool urgent) {
  Stream* s = stream == stdout ? &Out() : stream == stderr ? &Err() : nullptr;
  if (!s) {
    std::lock_guard<std::mutex> lock(through_mutex);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    return;
  }
  StartFlusher();
  bool full;
  {
    std::lock_guard<std::mutex> lock(s->buffer_mutex);
    s->buffer.append(text);
    full = s->buffer.size() > kFlushAbove;
  }
  if (urgent || full) s->Flush();
}

void FlushLogs() { FlushBoth(); }

}  // namespace base
