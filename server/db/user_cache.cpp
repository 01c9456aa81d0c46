#include "server/db/user_cache.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace keyvane::db::internal {
namespace {

// The layout of the WAL index, which SQLite keeps stable because connections
// of different SQLite versions in different processes share it: it starts
// with two copies of a 48-byte header. A commit writes the second copy, then
// the first; a reader reads the first, then the second, and trusts them only
// when both agree. Byte 12 of the header ("isInit") is zero until the header
// is first written.
constexpr int kHeaderWords = 12;
constexpr std::size_t kIsInitByte = 12;
constexpr int kRegionSize = 32 * 1024;  // SQLite maps the index in pieces of this size

// Runs `sql`, stepping through its rows; the text of the first column of the last row.
bool Query(sqlite3* db, std::string_view sql, std::string* first_column) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    if (first_column && text) *first_column = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

// The users one thread lately read through one cache, all under one stamp.
class RecentUsers {
 public:
  const User* Find(std::uint64_t cache, const CommitStamp& now, const std::string& email) const {
    if (cache != cache_ || now != stamp_) return nullptr;
    auto it = by_email_.find(email);
    return it == by_email_.end() ? nullptr : &it->second;
  }

  // Keeps `user`, read after the stamp `as_of` was taken. Users of another
  // cache or stamp go first, and so do all when the map is full.
  void Keep(std::uint64_t cache, const CommitStamp& as_of, const std::string& email, const User& user) {
    if (cache != cache_ || as_of != stamp_ || by_email_.size() >= kMost) {
      by_email_.clear();
      cache_ = cache;
      stamp_ = as_of;
    }
    by_email_.insert_or_assign(email, user);
  }

 private:
  static constexpr std::size_t kMost = 256;
  std::uint64_t cache_ = 0;  // 0: none yet
  CommitStamp stamp_;
  std::unordered_map<std::string, User> by_email_;
};
thread_local RecentUsers recent_users;

std::uint64_t NextCacheNumber() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

}  // namespace

std::unique_ptr<CommitWatch> CommitWatch::Open(const std::string& path) {
  if (path.empty()) return nullptr;  // a database in memory
  sqlite3* db = nullptr;
  auto fail = [&] {
    sqlite3_close(db);
    return nullptr;
  };
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return fail();
  sqlite3_busy_timeout(db, 1000);
  // One read: a connection maps the WAL index when it first reads.
  std::string mode;
  if (!Query(db, "PRAGMA journal_mode", &mode) || mode != "wal") return fail();
  if (!Query(db, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr)) return fail();

  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
    return fail();
  }
  // The piece already mapped for the read above: this maps nothing new.
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kRegionSize, 0, &region) != SQLITE_OK || region == nullptr) {
    return fail();
  }
  return std::unique_ptr<CommitWatch>(new CommitWatch(
      db, static_cast<const volatile std::uint32_t*>(const_cast<const volatile void*>(region))));
}

CommitWatch::~CommitWatch() { sqlite3_close(db_); }

std::optional<CommitStamp> CommitWatch::Now() const {
  CommitStamp first, second;
  for (int i = 0; i < kHeaderWords; ++i) first.words[i] = header_[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (int i = 0; i < kHeaderWords; ++i) second.words[i] = header_[kHeaderWords + i];
  // What the caller reads next (the database) is read after the header.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (first != second) return std::nullopt;  // a commit is writing it
  unsigned char bytes[sizeof first.words];
  std::memcpy(bytes, first.words.data(), sizeof bytes);
  if (bytes[kIsInitByte] == 0) return std::nullopt;
  return first;
}

std::unique_ptr<UserCache> UserCache::Open(const std::string& path) {
  std::unique_ptr<CommitWatch> commits = CommitWatch::Open(path);
  if (!commits) return nullptr;
  return std::unique_ptr<UserCache>(new UserCache(std::move(commits)));
}

UserCache::UserCache(std::unique_ptr<CommitWatch> commits)
    : commits_(std::move(commits)), number_(NextCacheNumber()) {}

const User* UserCache::Find(const CommitStamp& now, const std::string& email) const {
  return recent_users.Find(number_, now, email);
}

void UserCache::Keep(const CommitStamp& as_of, const std::string& email, const User& user) {
  recent_users.Keep(number_, as_of, email, user);
}

}  // namespace keyvane::db::internal
