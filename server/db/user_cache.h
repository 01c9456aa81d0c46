// The user lookups of an SQLite server answered from memory: the lookup of
// every token renewal and profile read, without a read transaction (whose
// locks cost more than the lookup itself). A user read from the file is kept
// for as long as the file has taken no commit since, from any connection in
// any process; the commit watch below tells that without a transaction, a lock
// or a system call. Not for use outside this folder.
//
// Thread safety. One UserCache serves every thread of the server at once; it
// is never changed after Open, and outlives the lookups (its Manager owns it):
//  - Each thread keeps the users it read in a map of its own (thread_local in
//    user_cache.cpp), read and written only by that thread: a lookup takes no
//    lock and shares no memory with another thread's. A thread's map is
//    marked with the cache it came from (caches are numbered from 1 and a
//    number is never reused) and with the stamp it was read under, so a
//    cache opened later, or one on another file, never answers from it.
//  - The stamp is read from the WAL index, memory that SQLite connections in
//    this process and in others write under SQLite's own locks, and that this
//    code only reads. A commit writes the second copy of the header,
//    then the first; the two are read in the other order, and copies that
//    differ (a commit half done) count as no stamp: the lookup then asks
//    SQLite, like one with the cache switched off.
//  - A user is kept under the stamp read before it was read, so what is kept
//    is at least as new as its stamp; it is served only while the stamp is
//    unchanged, that is while no commit has come since. Any commit drops
//    every kept user, one that changed another table too: the price of
//    telling a stale user by comparing 48 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "server/db/user.h"

struct sqlite3;

namespace keyvane::db::internal {

// The WAL-index header at one moment (its 48 bytes). Two stamps compare equal
// only when no commit came between them.
struct CommitStamp {
  std::array<std::uint32_t, 12> words{};
  bool operator==(const CommitStamp&) const = default;
};

// Whether an SQLite database in WAL mode has taken a commit since a given
// moment: every commit rewrites the header of the WAL index (the "-shm" file
// every connection maps), and nothing else changes what a reader sees.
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
  // Safe to call from any thread.
  std::optional<CommitStamp> Now() const;

 private:
  CommitWatch(sqlite3* db, const volatile std::uint32_t* header) : db_(db), header_(header) {}

  sqlite3* db_;
  const volatile std::uint32_t* header_;  // the first 96 bytes of the WAL index: the header twice
};

class UserCache {
 public:
  // A cache of the users of the SQLite file `path`; nullptr when its commits
  // cannot be watched (see CommitWatch::Open): every lookup then reads the file.
  static std::unique_ptr<UserCache> Open(const std::string& path);

  // The user whose email is `email`: the one this thread kept, when no commit
  // came since it was read; else what `read()` gives (a base::Result<User>),
  // kept when it found one. A failure, "record not found" included, is never
  // kept.
  template <class Read>
  base::Result<User> Get(const std::string& email, Read&& read) {
    // Taken before the read, so that the row read is at least as new as the stamp.
    const std::optional<CommitStamp> now = commits_->Now();
    if (!now) return read();
    if (const User* user = Find(*now, email)) return *user;
    base::Result<User> user = read();
    if (user) Keep(*now, email, *user);
    return user;
  }

 private:
  explicit UserCache(std::unique_ptr<CommitWatch> commits);
  const User* Find(const CommitStamp& now, const std::string& email) const;
  void Keep(const CommitStamp& as_of, const std::string& email, const User& user);

  std::unique_ptr<CommitWatch> commits_;
  const std::uint64_t number_;  // marks this cache's users in each thread's map
};

}  // namespace keyvane::db::internal
