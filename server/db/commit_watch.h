// Whether an SQLite database in WAL mode has taken a commit since a given
// moment, told without a transaction, a lock or a system call: every commit,
// from any connection in any process, rewrites the header of the WAL index
// (the "-shm" file every connection maps), and nothing else changes what a
// reader sees. A reader that keeps the header as it was before a read knows
// its result still holds as long as the header is unchanged. Not for use
// outside this folder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;

namespace keyvane::db::internal {

// The WAL-index header at one moment (its 48 bytes). Two stamps compare equal
// only when no commit came between them.
struct CommitStamp {
  std::array<std::uint32_t, 12> words{};
  bool operator==(const CommitStamp&) const = default;
};

class CommitWatch {
 public:
  // Watches the database file `path` through a connection of its own, which
  // runs no statement after the first read and so holds up nothing. nullptr
  // when there is nothing to watch: a database in memory, a file that is not
  // in WAL mode, or one whose WAL index is not in shared memory.
  static std::unique_ptr<CommitWatch> Open(const std::string& path);
  ~CommitWatch();
  CommitWatch(const CommitWatch&) = delete;
  CommitWatch& operator=(const CommitWatch&) = delete;

  // The stamp of now; nullopt while a commit is rewriting the header (or
  // before the header was ever written), when only SQLite itself can tell.
  std::optional<CommitStamp> Now() const;

 private:
  CommitWatch(sqlite3* db, const volatile std::uint32_t* header) : db_(db), header_(header) {}

  sqlite3* db_;
  const volatile std::uint32_t* header_;  // the first 96 bytes of the WAL index: the header twice
};

}  // namespace keyvane::db::internal
