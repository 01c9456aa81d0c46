#include "libcurl/libcurl.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <mutex>
#include <string>

namespace libcurl {
namespace {

// The soname of the ABI that <curl/curl.h> describes (stable since 7.16).
constexpr const char* kLibrary = "libcurl.so.4";

// OpenSSL, which libcurl starts and the JWT code uses too, registers an exit
// handler the first time it is started. Started lazily (from the first mail,
// on a worker of the mail pool, say), that handler would run before the
// pools are joined, and the per-thread state of their workers would never be
// freed. Started here, while the program is single-threaded, without the
// handler: the per-thread state is freed as each thread ends, and what is
// global is left to the end of the process. This costs nothing measurable;
// the configuration and the algorithms load when first used.
const bool kOpenSslStarted = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

struct Loader {
  Api api{};
  base::Result<const Api*> outcome = base::Fail("libcurl could not be loaded", base::ErrorCode::kUnavailable);

  // Sets `slot` to the function `name`; the first one missing is named in `missing`.
  template <class Fn>
  static void Resolve(void* library, Fn& slot, const char* name, std::string& missing) {
    slot = reinterpret_cast<Fn>(dlsym(library, name));
    if (slot == nullptr && missing.empty()) missing = name;
  }

  void Run() {
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      outcome = base::Fail(std::string("libcurl could not be loaded: ") + (why ? why : kLibrary),
                           base::ErrorCode::kUnavailable);
      return;
    }
    std::string missing;
    Resolve(library, api.easy_init, "curl_easy_init", missing);
    Resolve(library, api.easy_cleanup, "curl_easy_cleanup", missing);
    Resolve(library, api.easy_setopt, "curl_easy_setopt", missing);
    Resolve(library, api.easy_perform, "curl_easy_perform", missing);
    Resolve(library, api.easy_getinfo, "curl_easy_getinfo", missing);
    Resolve(library, api.easy_strerror, "curl_easy_strerror", missing);
    Resolve(library, api.slist_append, "curl_slist_append", missing);
    Resolve(library, api.slist_free_all, "curl_slist_free_all", missing);
    Resolve(library, api.url, "curl_url", missing);
    Resolve(library, api.url_cleanup, "curl_url_cleanup", missing);
    Resolve(library, api.url_set, "curl_url_set", missing);
    Resolve(library, api.url_get, "curl_url_get", missing);
    Resolve(library, api.url_strerror, "curl_url_strerror", missing);
    Resolve(library, api.free, "curl_free", missing);
    decltype(&curl_global_init) global_init = nullptr;
    Resolve(library, global_init, "curl_global_init", missing);
    if (!missing.empty()) {
      outcome = base::Fail(std::string("libcurl could not be loaded: ") + kLibrary + " has no " + missing,
                           base::ErrorCode::kUnavailable);
      return;  // the library stays open: unloading what another thread may map is not worth it
    }
    if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      outcome = base::Fail(std::string("libcurl could not be initialised: ") + api.easy_strerror(code),
                           base::ErrorCode::kUnavailable);
      return;
    }
    outcome = &api;
  }
};

Loader& TheLoader() {
  static Loader loader;
  return loader;
}

}  // namespace

base::Result<const Api*> Load() {
  static std::once_flag once;
  Loader& loader = TheLoader();
  std::call_once(once, [&] { loader.Run(); });
  return loader.outcome;
}

const Api& Loaded() { return TheLoader().api; }

}  // namespace libcurl
