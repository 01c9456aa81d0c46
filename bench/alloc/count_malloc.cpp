// Counts the calls into the C allocator of the whole process (operator new
// ends there too), for the allocation benchmark (bench/alloc/alloc.sh).
//
// Linked into a build of the server only for that benchmark: malloc, calloc,
// realloc and the aligned forms defined here take the place of the C library's
// and pass on to its own entry points. On SIGUSR1 the count so far is written
// to the file named by KEYVANE_ALLOC_COUNT_FILE (a decimal number), so a
// client can take the count before and after a run of requests.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<unsigned long long> allocations{0};
const char* count_file = nullptr;

void Count() { allocations.fetch_add(1, std::memory_order_relaxed); }

// Only async-signal-safe calls here.
void WriteCount(int) {
  const int saved_errno = errno;
  char text[32];
  int n = 0;
  unsigned long long v = allocations.load(std::memory_order_relaxed);
  char digits[24];
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (d > 0) text[n++] = digits[--d];
  text[n++] = '\n';
  int fd = open(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!write(fd, text, static_cast<std::size_t>(n));
    close(fd);
  }
  errno = saved_errno;
}

struct Install {
  Install() {
    count_file = std::getenv("KEYVANE_ALLOC_COUNT_FILE");
    if (!count_file) return;
    struct sigaction sa {};
    sa.sa_handler = WriteCount;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
  }
} install;

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  Count();
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  Count();
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
  Count();
  return __libc_realloc(p, size);
}

void free(void* p) { __libc_free(p); }

void* memalign(std::size_t alignment, std::size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  Count();
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
