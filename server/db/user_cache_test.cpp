#include "server/db/user_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace keyvane::db::internal {
namespace {

// A temporary folder for SQLite files, and connections to them of the test's own.
class SqliteFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/keyvane-user-cache-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (sqlite3* db : open_) sqlite3_close(db);
    std::filesystem::remove_all(dir_);
  }
  // A connection to `name` in the test's folder that has run `sql`.
  sqlite3* Connect(const std::string& name, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ + "/" + name).c_str(), &db), SQLITE_OK);
    open_.push_back(db);
    Run(db, sql);
    return db;
  }
  static void Run(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
  }
  std::string dir_;
  std::vector<sqlite3*> open_;
};
using CommitWatchTest = SqliteFileTest;
using UserCacheTest = SqliteFileTest;

TEST_F(CommitWatchTest, EveryCommitChangesTheStamp) {
  sqlite3* writer = Connect("wal.db", "PRAGMA journal_mode = WAL; CREATE TABLE t (x integer)");
  auto watch = CommitWatch::Open(dir_ + "/wal.db");
  ASSERT_NE(watch, nullptr);
  std::optional<CommitStamp> before = watch->Now();
  ASSERT_TRUE(before);
  Run(writer, "SELECT * FROM t");  // a read is no commit
  EXPECT_EQ(watch->Now(), before);
  for (const char* commit :
       {"INSERT INTO t VALUES (1)", "UPDATE t SET x = 2", "PRAGMA wal_checkpoint(TRUNCATE)",
        "INSERT INTO t VALUES (3)", "DELETE FROM t"}) {
    Run(writer, commit);
    std::optional<CommitStamp> after = watch->Now();
    ASSERT_TRUE(after) << commit;
    if (std::string(commit).starts_with("PRAGMA")) {
      before = after;  // a checkpoint changes no row: it need not change the stamp
      continue;
    }
    EXPECT_NE(after, before) << commit;
    before = after;
  }
  Run(writer, "BEGIN; INSERT INTO t VALUES (4); ROLLBACK");
  EXPECT_EQ(watch->Now(), before) << "a rolled back transaction committed nothing";
}

// The header as a commit in another process leaves it halfway (its second
// copy written, the first not yet), and as it is before it was ever written:
// neither is a stamp, though the first copy alone looks like one.
TEST_F(CommitWatchTest, AHeaderHalfWrittenIsNoStamp) {
  Connect("wal.db", "PRAGMA journal_mode = WAL; CREATE TABLE t (x integer); INSERT INTO t VALUES (1)");
  auto watch = CommitWatch::Open(dir_ + "/wal.db");
  ASSERT_NE(watch, nullptr);
  const std::optional<CommitStamp> before = watch->Now();
  ASSERT_TRUE(before);

  const std::string shm = dir_ + "/wal.db-shm";
  ASSERT_GE(std::filesystem::file_size(shm), 96u);
  const int fd = open(shm.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* header = static_cast<unsigned char*>(mapped);
  unsigned char saved[96];
  std::memcpy(saved, header, sizeof saved);

  header[48 + 8] ^= 1;  // the second copy's change counter: the commit's first write
  EXPECT_EQ(watch->Now(), std::nullopt);
  std::memcpy(header, saved, sizeof saved);
  EXPECT_EQ(watch->Now(), before);

  header[12] = header[48 + 12] = 0;  // both copies alike, never written ("isInit" 0)
  EXPECT_EQ(watch->Now(), std::nullopt);
  std::memcpy(header, saved, sizeof saved);
  EXPECT_EQ(watch->Now(), before);
  munmap(mapped, 4096);
}

// Nothing to watch: the caller then always asks SQLite.
TEST_F(CommitWatchTest, OpensOnlyOnAFileInWalMode) {
  EXPECT_EQ(CommitWatch::Open(""), nullptr);
  Connect("journal.db", "PRAGMA journal_mode = DELETE; CREATE TABLE t (x integer)");
  EXPECT_EQ(CommitWatch::Open(dir_ + "/journal.db"), nullptr);
  EXPECT_EQ(CommitWatch::Open(dir_ + "/missing/none.db"), nullptr);
  EXPECT_EQ(UserCache::Open(dir_ + "/journal.db"), nullptr);
  EXPECT_EQ(UserCache::Open(""), nullptr);
}

// What the cache reads itself and what it answers from memory: a kept user
// serves its own thread until the next commit, and nobody else.
TEST_F(UserCacheTest, AUserIsReadAgainAfterEveryCommitAndOnEveryOtherThread) {
  sqlite3* writer = Connect("wal.db", "PRAGMA journal_mode = WAL; CREATE TABLE t (x integer)");
  auto cache = UserCache::Open(dir_ + "/wal.db");
  ASSERT_NE(cache, nullptr);
  int reads = 0;
  std::string name = "v0";
  auto get = [&](UserCache& from, const std::string& email) {
    base::Result<User> got = from.Get(email, [&]() -> base::Result<User> {
      ++reads;
      if (email != "a@example.com") return base::Fail(base::Error::NotFound("record not found"));
      User user;
      user.ID = 1;
      user.FirstName = name;
      user.Email = email;
      return user;
    });
    return got ? got->FirstName : "(" + got.error().message() + ")";
  };

  EXPECT_EQ(get(*cache, "a@example.com"), "v0");
  EXPECT_EQ(get(*cache, "a@example.com"), "v0");
  EXPECT_EQ(reads, 1);
  name = "v1";
  Run(writer, "INSERT INTO t VALUES (1)");  // any commit, even to another table
  EXPECT_EQ(get(*cache, "a@example.com"), "v1");
  EXPECT_EQ(reads, 2);

  for (int i = 0; i < 2; ++i) EXPECT_EQ(get(*cache, "none@example.com"), "(record not found)");
  EXPECT_EQ(reads, 4) << "a failure is not kept";

  std::thread([&] { EXPECT_EQ(get(*cache, "a@example.com"), "v1"); }).join();
  EXPECT_EQ(reads, 5) << "another thread reads for itself";
  auto second = UserCache::Open(dir_ + "/wal.db");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(get(*second, "a@example.com"), "v1");
  EXPECT_EQ(reads, 6) << "another cache, even on the same file, reads for itself";
}

}  // namespace
}  // namespace keyvane::db::internal
