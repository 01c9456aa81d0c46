#include "server/db/commit_watch.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string_view>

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

}  // namespace keyvane::db::internal
