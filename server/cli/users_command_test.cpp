/*
 * Checks the JSON line format of users on its own and then through import and export against
 * database files. A line is parsed into a user or refused with a reason; import adds counting and
 * reporting of such lines, and export must write lines that import takes back without loss. The
 * database tests share a fixture that gives each test its own temporary directory.
 */
#include "server/cli/users_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "server/cli/user_lines.h"
#include "server/db/user_transfer.h"

namespace keyvane::cli {
namespace {

// A fixed clock, different from the timestamps inside the lines, so a field filled from the clock
// can't be mistaken for one that was read.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kArgon2 =
    "$argon2id$v=19$m=1024,t=2,p=2$5k8T8ZOIYQWKPxKppiahEw$8gKjndPqOf+2ME3grssvz60dOcgppXRXnQfoXj6TGmY";

TEST(UserLine, ReadAsASignUpReadsItsInput) {
  auto user =
      ParseUserLine(R"({"email":"Ann.Lee@Example.COM","firstName":"Ann","emailVerifiedAt":1700000000,)"
                    R"("passwordHash":")" +
                        std::string(kArgon2) + R"("})",
                    kNow);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Email, "ann.lee@example.com");
  EXPECT_EQ(user->FirstName, "Ann");
  EXPECT_EQ(user->Password, kArgon2);
  EXPECT_EQ(user->SignupMethod, "basic_auth");
  EXPECT_EQ(user->EmailVerifiedAt, 1700000000);
  // The line has no createdAt, so the import time stands in for it.
  EXPECT_EQ(user->CreatedAt, kNow);

  // What export writes reads back as the same user.
  db::User full{
      7,          "Ann",      "Lee", "ann@example.com",          std::string(kArgon2), "basic_auth,google",
      1700000000, 1600000000, 0,     "https://example.com/a.png"};
  auto again = ParseUserLine(UserLine(full), kNow);
  ASSERT_TRUE(again) << again.error().message();
  // The line carries neither the ID nor the update time: the first comes back as 0, the second as
  // the import time. CreatedAt stays 1600000000, which shows that an exported value wins over the
  // clock.
  full.ID = 0;
  full.UpdatedAt = kNow;
  EXPECT_EQ(*again, full);
}

TEST(UserLine, RefusedLinesSayWhy) {
  struct Case {
    std::string line;
    // Compared as a prefix, because the parser's own detail may follow, as after "not JSON: ".
    std::string_view reason;
  } cases[] = {
      {"{", "not JSON: "},
      {"[1]", "not a JSON object"},
      {R"({"firstName":"Ann"})", "email is missing"},
      {R"({"email":"not-an-address"})", "invalid email address"},
      {R"({"email":")" + std::string(250, 'a') + R"(@example.com"})", "email is too long"},
      {R"({"email":"a@example.com","firstName":")" + std::string(257, 'x') + R"("})",
       "firstName is too long"},
      {R"({"email":"a@example.com","password":"secret"})", "unknown member \"password\""},
      {R"({"email":"a@example.com","passwordHash":"secret"})", "unknown password hash format"},
      {R"({"email":"a@example.com","passwordHash":"$pbkdf2-sha256$99999999$c2FsdHNhbHRzYWx0c2FsdA$AAAAAAAA"})",
       "pbkdf2-sha256 hash: iterations out of range"},
      {R"({"email":"a@example.com","signupMethod":"basic_auth,myspace"})",
       "unknown signupMethod \"myspace\""},
      {R"({"email":"a@example.com","emailVerifiedAt":-5})", "emailVerifiedAt is not a whole number"},
      {R"({"email":"a@example.com","createdAt":"2024-01-01"})", "createdAt is not a whole number"},
      {R"({"email":7})", "email is not a string"},
  };
  for (const Case& c : cases) {
    auto user = ParseUserLine(c.line, kNow);
    ASSERT_FALSE(user) << c.line;
    EXPECT_TRUE(user.error().message().starts_with(c.reason)) << c.line << ": " << user.error().message();
  }
}

class UsersCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/keyvane-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  // Each test's managers are locals of its body, so they are destroyed before their files are
  // removed here.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // ASSERT macros can't be used in a function that returns a value, so a failed open is recorded
  // here and returned as null; the caller must assert on the pointer before using it.
  std::unique_ptr<db::Manager> Open(const std::string& name) {
    auto manager = db::OpenDatabase("sqlit", dir_ + "/" + name, 2);
    EXPECT_TRUE(manager) << manager.error().message();
    return manager ? std::move(*manager) : nullptr;
  }

  std::string dir_;
};

// Refused lines are reported with their numbers (blank lines count as lines
// but are not refused), the rest goes in, batch by batch, and a second run
// changes nothing.
TEST_F(UsersCommandTest, ImportReportsRefusedLinesAndRunsTwiceAlike) {
  auto mgr = Open("a.db");
  ASSERT_TRUE(mgr);
  const std::string file = std::string(R"({"email":"one@example.com"})") + "\n" + R"({"email":"bad"})" +
                           "\n\n" +  //
                           R"({"email":"TWO@example.com","passwordHash":")" + std::string(kArgon2) +
                           "\"}\r\n" + R"({"email":"two@example.com"})" + "\n" +  // the same address again
                           R"({"email":"three@example.com","extra":1})" + "\n" +  //
                           R"({"email":"four@example.com"})";
  for (int run = 0; run < 2; ++run) {
    // Built anew for each run, since the first import leaves its stream at the end.
    std::istringstream in(file);
    std::ostringstream report;
    auto summary = ImportUsers(*mgr, in, report, kNow, /*batch=*/2);
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(report.str(), "line 2: invalid email address\nline 6: unknown member \"extra\"\n");
    EXPECT_EQ(summary->refused, 2u);
    EXPECT_EQ(summary->imported, run == 0 ? 3u : 0u);
    EXPECT_EQ(summary->existing, run == 0 ? 1u : 4u);
  }
  EXPECT_EQ(mgr->GetUserByEmail("two@example.com")->Password, kArgon2);
}

// Export, then import into a fresh database: the same users.
TEST_F(UsersCommandTest, ExportThenImportRoundTrips) {
  auto source = Open("source.db");
  ASSERT_TRUE(source);
  std::vector<db::User> users;
  // The divisors 2, 3, 5 and 7 share no factor, so every mix of present and absent hash,
  // verification time and picture, with either sign-up method, occurs within 210 users.
  for (int i = 0; i < 1200; ++i) {
    users.push_back(db::User{0, "F" + std::to_string(i), "L", "u" + std::to_string(i) + "@example.com",
                             i % 2 ? std::string(kArgon2) : "", i % 3 ? "basic_auth" : "google",
                             i % 5 ? 1700000000 + i : 0, 1600000000 + i, 0,
                             i % 7 ? "" : "https://x.test/p.png"});
  }
  ASSERT_TRUE(db::InsertNewUsers(*source, users, kNow));
  std::ostringstream out;
  std::vector<std::size_t> progress;
  auto written = ExportUsers(*source, out, [&](std::size_t n) { progress.push_back(n); });
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1200u);
  // Progress reports running totals, not page sizes; 1200 users are enough for one full step of
  // 1000 and a partial last one.
  EXPECT_EQ(progress, (std::vector<std::size_t>{1000, 1200}));

  auto target = Open("target.db");
  ASSERT_TRUE(target);
  std::istringstream in(out.str());
  std::ostringstream report;
  auto summary = ImportUsers(*target, in, report, kNow + 1);
  ASSERT_TRUE(summary);
  EXPECT_EQ(report.str(), "");
  EXPECT_EQ(summary->imported, 1200u);
  // IDs belong to each database and the update times differ (kNow against kNow + 1), so both are
  // cleared before comparing. Everything else must match, including creation times and the order
  // of the list.
  auto strip = [](std::vector<db::User> list) {
    for (db::User& u : list) u.ID = u.UpdatedAt = 0;
    return list;
  };
  EXPECT_EQ(strip(*target->GetUsers()), strip(*source->GetUsers()));
}

}  // namespace
}  // namespace keyvane::cli
