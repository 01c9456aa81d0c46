/*
 * Finds the Postgres or MySQL back end at run time and hands out a pointer to its table of
 * functions. A request first looks in a per-type cache; on a miss it searches the symbols already
 * in the process, then two places relative to the executable. Whatever entry function turns up is
 * called, and its table must pass one common check before it is cached and returned. Failures come
 * back as error results that carry the loader's reason or the paths tried.
 */
#include "server/db/remote_backend.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <string_view>

namespace keyvane::db {
namespace {

using RemoteBackendEntry = const RemoteBackend* (*)();

struct Module {
  std::string_view file;
  const char* entry;
};

// Every type but Postgres maps to the MySQL module, so callers must have ruled out other types
// first, as LoadRemoteBackend does.
Module ModuleFor(enums::DbType type) {
  if (type == enums::DbType::kPostgres) return {"libkeyvane-postgres.so", "keyvane_postgres_backend"};
  return {"libkeyvane-mysql.so", "keyvane_mysql_backend"};
}

// The directory of the running executable (symbolic links resolved), empty
// when /proc cannot tell.
std::string ExecutableDirectory() {
  std::array<char, 4096> buffer{};
  // readlink does not terminate the string, so the path is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// dlerror clears its message when read, so call this once per failure and before another dl call.
std::string LastLoaderError() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

base::Result<const RemoteBackend*> Checked(enums::DbType type, const RemoteBackend* backend,
                                           const std::string& where) {
  // The null test on the table comes first because the later ones read through it. Only Postgres
  // has to supply parse_options.
  if (backend == nullptr || backend->factory == nullptr || backend->is_deadlock == nullptr ||
      backend->socket == nullptr || (type == enums::DbType::kPostgres && backend->parse_options == nullptr)) {
    return base::Fail(base::Error::Unavailable(where + ": the module returned no back end"));
  }
  if (backend->version != kRemoteBackendVersion) {
    return base::Fail(base::Error::Unavailable(
        where + ": built for another version of keyvane (module interface " +
        std::to_string(backend->version) + ", expected " + std::to_string(kRemoteBackendVersion) + ")"));
  }
  return backend;
}

base::Result<const RemoteBackend*> Load(enums::DbType type) {
  const Module module = ModuleFor(type);
  auto cannot_load = [type](const std::string& reason) {
    return base::Fail(base::Error::Unavailable("cannot load the " + std::string(enums::String(type)) +
                                               " back end: " + reason));
  };
  // An entry point already visible in the process, for example one linked in, wins over module
  // files on disk.
  if (void* linked = dlsym(RTLD_DEFAULT, module.entry)) {
    return Checked(type, reinterpret_cast<RemoteBackendEntry>(linked)(), std::string(module.file));
  }
  const std::string dir = ExecutableDirectory();
  if (dir.empty()) {
    return base::Fail(base::Error::Unavailable("cannot load " + std::string(module.file) +
                                               ": the executable's directory is unknown"));
  }
  std::string tried;
  // With the executable in /opt/k/bin, this tries /opt/k/bin first, then
  // /opt/k/bin/../lib/keyvane.
  for (const std::string& candidate :
       {dir + "/" + std::string(module.file), dir + "/../lib/keyvane/" + std::string(module.file)}) {
    struct stat info {};
    if (stat(candidate.c_str(), &info) != 0) {
      tried += tried.empty() ? candidate : ", " + candidate;
      continue;
    }
    // A module that is there but does not load (a client library missing, a
    // damaged file) is an error of its own rather than a reason to try the next.
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return cannot_load(LastLoaderError());
    void* entry = dlsym(handle, module.entry);
    if (entry == nullptr) {
      // Copied before dlclose, which could replace the loader's message.
      std::string reason = LastLoaderError();
      dlclose(handle);
      return cannot_load(reason);
    }
    // The handle stays open, since the table and its functions can live inside the module.
    return Checked(type, reinterpret_cast<RemoteBackendEntry>(entry)(), candidate);
  }
  return cannot_load(std::string(module.file) + " not found (looked for " + tried + ")");
}

}  // namespace

base::Result<const RemoteBackend*> LoadRemoteBackend(enums::DbType type) {
  if (type != enums::DbType::kPostgres && type != enums::DbType::kMysql) {
    return base::Fail(base::Error::Invalid("the sqlit back end is built in"));
  }
  // A back end that loaded stays loaded; a failure is not remembered, so a
  // module installed later is found by the next call.
  static std::mutex mutex;
  static std::array<const RemoteBackend*, 2> loaded{};
  const std::size_t slot = type == enums::DbType::kPostgres ? 0 : 1;
  // Held through Load, so simultaneous first callers load a module once.
  std::lock_guard lock(mutex);
  if (loaded[slot] != nullptr) return loaded[slot];
  base::Result<const RemoteBackend*> backend = Load(type);
  if (backend) loaded[slot] = *backend;
  return backend;
}

}  // namespace keyvane::db
