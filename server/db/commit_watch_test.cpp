/*
 * Checks when the WAL-index stamp changes and which databases can be watched at all. The tests
 * work on real files in a fresh folder under /tmp. One connection runs the statements while the
 * watch looks on through its own, and stamps taken before and after a statement are compared.
 */
#include "server/db/commit_watch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace keyvane::db::internal {
namespace {

class CommitWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a string literal.
    char dir[] = "/tmp/keyvane-commit-watch-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // Connections are closed before the folder holding their files is removed.
    for (sqlite3* db : open_) sqlite3_close(db);
    std::filesystem::remove_all(dir_);
  }
  // A connection to `name` in the test's folder that has run `sql`.
  sqlite3* Connect(const std::string& name, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ + "/" + name).c_str(), &db), SQLITE_OK);
    // Kept even when opening failed: SQLite usually hands back a handle then too, and it must be
    // closed.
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
  // At this point before holds the stamp taken after the last DELETE, so the rollback is measured
  // against the latest commit.
  Run(writer, "BEGIN; INSERT INTO t VALUES (4); ROLLBACK");
  EXPECT_EQ(watch->Now(), before) << "a rolled back transaction committed nothing";
}

// Nothing to watch: the caller then always asks SQLite.
TEST_F(CommitWatchTest, OpensOnlyOnAFileInWalMode) {
  EXPECT_EQ(CommitWatch::Open(""), nullptr);
  Connect("journal.db", "PRAGMA journal_mode = DELETE; CREATE TABLE t (x integer)");
  EXPECT_EQ(CommitWatch::Open(dir_ + "/journal.db"), nullptr);
  // The parent folder doesn't exist either, so the open itself fails; journal.db above does open
  // and is turned down by the journal mode check.
  EXPECT_EQ(CommitWatch::Open(dir_ + "/missing/none.db"), nullptr);
}

}  // namespace
}  // namespace keyvane::db::internal
