#include "server/passwords/hash_password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/constants/messages.h"

namespace keyvane::passwords {
namespace {

using namespace std::string_literals;

TEST(HashPassword, FreshSaltEveryTimeAndBothCompareEqual) {
  auto first = HashPassword("correct horse");
  auto second = HashPassword("correct horse");
  ASSERT_TRUE(first && second);
  for (const std::string& hash : {*first, *second}) {
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
    EXPECT_TRUE(ComparePassword(hash, "correct horse").has_value());
    auto wrong = ComparePassword(hash, "correct horsE");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message(), "password does not match the hash");
  }
  EXPECT_NE(*first, *second);
  EXPECT_NE(first->substr(7, 22), second->substr(7, 22));
}

TEST(HashPassword, EmptyPasswordAndTheSeventyTwoByteLimit) {
  auto empty = HashPassword("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(ComparePassword(*empty, "").has_value());
  EXPECT_FALSE(ComparePassword(*empty, "x").has_value());

  const std::string p72(72, 'p');
  auto hash = HashPassword(p72);
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(ComparePassword(*hash, p72 + "anything after byte 72").has_value());
  EXPECT_FALSE(ComparePassword(*hash, std::string(71, 'p')).has_value());
}

// bcrypt in C stops at NUL: "ab\0c" must neither hash nor match "ab".
TEST(HashPassword, NulByteIsRefused) {
  auto refused = HashPassword("ab\0c"s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), messages::kPasswordHasNul);
  auto ab = HashPassword("ab");
  ASSERT_TRUE(ab.has_value());
  EXPECT_FALSE(ComparePassword(*ab, "ab\0c"s).has_value());
  EXPECT_FALSE(ComparePassword(*ab, "ab\0"s).has_value());
}

// Published bcrypt test vectors (OpenBSD / John the Ripper), in three versions.
TEST(ComparePassword, KnownHashes) {
  struct Case {
    std::string_view hash, password;
  } cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ComparePassword(c.hash, c.password).has_value()) << c.hash;
    EXPECT_FALSE(ComparePassword(c.hash, "U*U*U").has_value()) << c.hash;
  }
}

// A stored hash that cannot be read is "no match", never a crash or a pass.
TEST(ComparePassword, UnreadableHashesNeverMatch) {
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  std::string_view bad[] = {
      "",                                                              // an OAuth-only account
      "U*U",                                                           // clear text
      "CCbj0kZAPuTNU",                                                 // traditional DES crypt
      "$1$saltsalt$ETpD8i3qH9lZsQhOcJxBf.",                            // MD5 crypt
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC",                                  // salt only, cut short
      "$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",  // cost out of range
      "$2q$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",  // unknown version
  };
  for (std::string_view hash : bad) { EXPECT_FALSE(ComparePassword(hash, "U*U").has_value()) << hash; }
  EXPECT_FALSE(ComparePassword(good + "x", "U*U").has_value());
  EXPECT_FALSE(ComparePassword(good.substr(0, 59), "U*U").has_value());
  EXPECT_EQ(ComparePassword("", "U*U").error().message(), "stored password is not a supported hash");
}

}  // namespace
// With no queue, a computation is taken only by an idle thread of the pool
// (one per core): of many at once, the ones beyond the pool fail at once.
TEST(HashPassword, BeyondTheQueueTheServerIsBusy) {
  SetPasswordQueueSize(0);
  const unsigned callers = 4 * std::max(1u, std::thread::hardware_concurrency()) + 8;
  std::vector<base::Result<std::string>> results(callers);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      results[i] = HashPassword("p");
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  SetPasswordQueueSize(64 * std::max(1u, std::thread::hardware_concurrency()));
  int busy = 0, hashed = 0;
  for (const auto& r : results) {
    if (r) {
      ++hashed;
    } else {
      EXPECT_EQ(r.error().code(), base::ErrorCode::kBusy);
      EXPECT_EQ(r.error().message(), messages::kServerBusy);
      ++busy;
    }
  }
  EXPECT_GT(busy, 0);
  EXPECT_GT(hashed, 0);
  EXPECT_TRUE(HashPassword("after").has_value());  // the pool goes on
}

}  // namespace keyvane::passwords
