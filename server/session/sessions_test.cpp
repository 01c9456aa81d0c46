// The sessions of the store, on both back ends: the same cases run on memory
// and on Redis (when KEYVANE_TEST_REDIS_URL is set), plus the Redis layout and
// concurrent sign-ins and revocations of one user through two clients, as two
// servers sharing one Redis would make them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "jwt/jwt.h"
#include "redis/client.h"
#include "redis/testing/redis_server.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/constants/scoped_settings.h"
#include "server/session/store_test_support.h"
#include "server/session/session.h"

namespace keyvane::session {
namespace {

constexpr std::int64_t kT = 1'766'000'000;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kYear = 365 * kDay;

// A user id of its own for each test and process (the tests share one Redis).
std::string NewUserId() {
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + std::to_string(100000 + counter++);
}

Session Made(const std::string& user_id, std::int64_t at, std::string agent = "agent") {
  Session s;
  s.id = *NewSessionId();
  s.user_id = user_id;
  s.created_at = s.last_used_at = at;
  s.expires_at = at + kYear;
  s.user_agent = std::move(agent);
  s.client_address = "192.0.2.7";
  return s;
}

// The live session, or none (also when the store cannot be read).
std::optional<Session> Use(std::string_view user_id, std::string_view sid, std::int64_t now) {
  return UseSession(user_id, sid, now).value_or(std::nullopt);
}

std::vector<std::string> Ids(const base::Result<std::vector<Session>>& sessions) {
  std::vector<std::string> ids;
  if (sessions) {
    for (const Session& s : *sessions) ids.push_back(s.id);
  }
  return ids;
}

// Runs on the store named by the parameter, through the free functions.
class SessionsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    SessionStoreObj = {};
    settings_.Set(constants::SESSION_IDLE_DAYS, 30);
    if (GetParam() == "memory") {
      SessionStoreObj.in_memory_store = std::make_shared<InMemoryStore>();
      SessionStoreObj.single_use = std::make_shared<InMemorySingleUse>();
    } else {
      const char* url = std::getenv("KEYVANE_TEST_REDIS_URL");
      if (!url || !*url) {
        if (redis::testing::ServicesRequired()) FAIL() << "KEYVANE_TEST_REDIS_URL is not set";
        GTEST_SKIP() << "KEYVANE_TEST_REDIS_URL is not set";
      }
      SessionStoreObj.redis_store = RedisStoreFor(url);
      // Redis expires keys by its own clock.
      t0_ = jwt::UnixNow();
    }
  }
  void TearDown() override { SessionStoreObj = {}; }

  std::int64_t t0_ = kT;
  constants::ScopedSettings settings_;
};

TEST(SessionIdTest, RandomBase64Url128Bits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    base::Result<std::string> id = NewSessionId();
    ASSERT_TRUE(id);
    ASSERT_TRUE(IsSessionId(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  for (std::string_view bad :
       {"", "short", "AAAAAAAAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAAAAAAAA:", "AAAAAAAAAAAAAAAAAAAAAAA"}) {
    EXPECT_FALSE(IsSessionId(bad)) << bad;
  }
}

TEST_P(SessionsTest, TwoSignInsAreTwoSessionsAndTheEntryHoldsTheLatestRefreshToken) {
  const std::string user = NewUserId();
  Session phone = Made(user, t0_, "phone"), laptop = Made(user, t0_ + 5, "laptop");
  ASSERT_TRUE(StartSession(phone, "refresh-1"));
  ASSERT_TRUE(StartSession(laptop, "refresh-2"));
  EXPECT_EQ(GetToken(user), "refresh-2");

  base::Result<std::vector<Session>> listed = ListSessions(user, t0_ + 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(Ids(listed), (std::vector<std::string>{laptop.id, phone.id})) << "newest first";
  const Session& got = (*listed)[1];
  EXPECT_EQ(got.user_id, user);
  EXPECT_EQ(got.created_at, t0_);
  EXPECT_EQ(got.last_used_at, t0_);
  EXPECT_EQ(got.expires_at, t0_ + kYear);
  EXPECT_EQ(got.user_agent, "phone");
  EXPECT_EQ(got.client_address, "192.0.2.7");

  // Another user's id reaches neither session, and lists nothing.
  const std::string other = NewUserId();
  EXPECT_FALSE(Use(other, phone.id, t0_ + 10));
  EXPECT_EQ(ListSessions(other, t0_ + 10)->size(), 0u);
  EXPECT_FALSE(*EndSession(other, phone.id, t0_ + 10));
  EXPECT_TRUE(Use(user, phone.id, t0_ + 10));
}

TEST_P(SessionsTest, LastUseIsWrittenAtMostOnceAMinute) {
  const std::string user = NewUserId();
  Session s = Made(user, t0_);
  ASSERT_TRUE(StartSession(s, "r"));
  EXPECT_EQ(Use(user, s.id, t0_ + 59)->last_used_at, t0_);
  EXPECT_EQ(Use(user, s.id, t0_ + 60)->last_used_at, t0_ + 60);
  EXPECT_EQ(Use(user, s.id, t0_ + 100)->last_used_at, t0_ + 60);
  EXPECT_EQ((*ListSessions(user, t0_ + 100))[0].last_used_at, t0_ + 60);
}

TEST_P(SessionsTest, IdleTimeAndTheRefreshTokensExpiryEndASession) {
  settings_.Set(constants::SESSION_IDLE_DAYS, 2);
  const std::string user = NewUserId();
  Session idle = Made(user, t0_);
  ASSERT_TRUE(StartSession(idle, "r"));
  EXPECT_TRUE(Use(user, idle.id, t0_ + 2 * kDay)) << "still live in its last second";
  // That use moved the last use on: two more days from there.
  EXPECT_TRUE(Use(user, idle.id, t0_ + 4 * kDay));
  EXPECT_FALSE(Use(user, idle.id, t0_ + 6 * kDay + 1));
  EXPECT_EQ(ListSessions(user, t0_ + 6 * kDay + 1)->size(), 0u);

  // Used every day, a session still ends with its refresh token.
  Session busy = Made(user, t0_);
  busy.expires_at = t0_ + 3 * kDay;
  ASSERT_TRUE(StartSession(busy, "r"));
  for (std::int64_t day = 1; day <= 3; ++day) EXPECT_TRUE(Use(user, busy.id, t0_ + day * kDay)) << day;
  EXPECT_FALSE(Use(user, busy.id, t0_ + 3 * kDay + 1));
}

TEST_P(SessionsTest, EndingOneAndEndingAll) {
  const std::string user = NewUserId();
  Session a = Made(user, t0_), b = Made(user, t0_ + 1), c = Made(user, t0_ + 2);
  for (const Session* s : {&a, &b, &c}) ASSERT_TRUE(StartSession(*s, "refresh"));

  EXPECT_TRUE(*EndSession(user, a.id, t0_ + 3));
  EXPECT_FALSE(*EndSession(user, a.id, t0_ + 3)) << "already ended";
  EXPECT_FALSE(*EndSession(user, "not a session id", t0_ + 3));
  EXPECT_FALSE(*EndSession(user, *NewSessionId(), t0_ + 3));
  EXPECT_EQ(GetToken(user), "refresh") << "live sessions are left";

  // All but the caller's: the entry stays with it.
  ASSERT_TRUE(EndUserSessions(user, c.id, false, t0_ + 3));
  EXPECT_EQ(Ids(ListSessions(user, t0_ + 3)), std::vector<std::string>{c.id});
  EXPECT_FALSE(Use(user, b.id, t0_ + 3));
  EXPECT_EQ(GetToken(user), "refresh");

  // Ending the last one takes the entry with it.
  EXPECT_TRUE(*EndSession(user, c.id, t0_ + 3));
  EXPECT_EQ(GetToken(user), "");

  // Every one; with keep_entry the entry stays (a caller whose token predates session ids).
  ASSERT_TRUE(StartSession(a, "r1"));
  ASSERT_TRUE(StartSession(b, "r2"));
  ASSERT_TRUE(EndUserSessions(user, "", true, t0_ + 3));
  EXPECT_EQ(ListSessions(user, t0_ + 3)->size(), 0u);
  EXPECT_EQ(GetToken(user), "r2");
  ASSERT_TRUE(StartSession(a, "r3"));
  ASSERT_TRUE(EndUserSessions(user, "", false, t0_ + 3));
  EXPECT_EQ(ListSessions(user, t0_ + 3)->size(), 0u);
  EXPECT_EQ(GetToken(user), "");
  // A user without sessions: nothing to end, no error.
  EXPECT_TRUE(EndUserSessions(NewUserId(), "", false, t0_));
}

TEST_P(SessionsTest, AUserAtTheBoundLosesItsLeastRecentlyUsedSessionAndNobodyElses) {
  settings_.Set(constants::SESSION_MAX_PER_USER, 3);
  // With room for five sessions in all, one user's sign-ins could push out everyone.
  if (SessionStoreObj.in_memory_store)
    SessionStoreObj.in_memory_store = std::make_shared<InMemoryStore>(5, 3);
  const std::string stranger = NewUserId(), user = NewUserId();
  Session theirs = Made(stranger, t0_);
  ASSERT_TRUE(StartSession(theirs, "refresh-stranger"));
  std::vector<Session> mine;
  for (int i = 0; i < 3; ++i) {
    mine.push_back(Made(user, t0_ + 1 + i));
    ASSERT_TRUE(StartSession(mine.back(), "refresh-" + std::to_string(i)));
  }
  ASSERT_TRUE(Use(user, mine[0].id, t0_ + 100));  // used again: now mine[1] is the oldest
  for (int i = 3; i < 8; ++i) {
    mine.push_back(Made(user, t0_ + 101 + i));
    ASSERT_TRUE(StartSession(mine.back(), "refresh-" + std::to_string(i)));
    if (i == 3) {
      EXPECT_EQ(Ids(ListSessions(user, t0_ + 105)),
                (std::vector<std::string>{mine[3].id, mine[2].id, mine[0].id}));
    }
  }
  EXPECT_EQ(Ids(ListSessions(user, t0_ + 200)),
            (std::vector<std::string>{mine[7].id, mine[6].id, mine[5].id}));
  EXPECT_FALSE(Use(user, mine[1].id, t0_ + 200));
  EXPECT_EQ(GetToken(user), "refresh-7");
  EXPECT_TRUE(Use(stranger, theirs.id, t0_ + 200));
  EXPECT_EQ(GetToken(stranger), "refresh-stranger");
}

// Kinds of single-use entries are apart: a key of one kind is not found as
// another, each kind has its own bound per client, and an entry is taken once.
TEST_P(SessionsTest, SingleUseKindsAreApart) {
  const std::string client = "192.0.2." + NewUserId();
  const SingleUseKind codes{"probe_code_", "probe_codes", std::chrono::seconds(60), 1, 100};
  const SingleUseKind tokens{"probe_token_", "probe_tokens", std::chrono::seconds(300), 2, 100};
  const std::string key = "k" + NewUserId();
  ASSERT_TRUE(PutSingleUse(codes, key, "code-value", client));
  base::Status second = PutSingleUse(codes, key + "2", "other", client);
  ASSERT_FALSE(second) << "one code per client";
  EXPECT_TRUE(second.error().IsRateLimited());
  EXPECT_LE(second.error().retry_after_seconds(), 60);
  ASSERT_TRUE(PutSingleUse(tokens, key, "token-value", client)) << "another kind has its own bound";
  EXPECT_EQ(TakeSingleUse(tokens, key, client), "token-value");
  EXPECT_EQ(TakeSingleUse(tokens, key, client), "") << "taken once";
  EXPECT_EQ(TakeSingleUse(codes, key, client), "code-value");
  ASSERT_TRUE(PutSingleUse(codes, key + "2", "other", client)) << "taking freed the room";
  EXPECT_EQ(TakeSingleUse(codes, key + "2", client), "other");
}

INSTANTIATE_TEST_SUITE_P(Stores, SessionsTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

TEST(InMemorySessionsTest, BoundCountsSessionsAndDropsTheOldestWritten) {
  InMemoryStore store;
  std::vector<Session> sessions;
  for (std::size_t i = 0; i < InMemoryStore::kMaxSessions; ++i) {
    sessions.push_back(Made("u" + std::to_string(i), kT));
    store.StartSession(sessions.back(), "r");
  }
  EXPECT_EQ(store.SessionCount(), 500u);
  // A use a minute later is a write: session 0 becomes the newest, 1 the oldest.
  ASSERT_TRUE(store.UseSession("u0", sessions[0].id, kT + 60, 30 * kDay));
  Session extra = Made("u0", kT + 61);
  store.StartSession(extra, "r");
  EXPECT_EQ(store.SessionCount(), 500u);
  EXPECT_FALSE(store.UseSession("u1", sessions[1].id, kT + 61, 30 * kDay));
  EXPECT_EQ(store.GetToken("u1"), "") << "its user's last session: the entry went with it";
  EXPECT_TRUE(store.UseSession("u0", sessions[0].id, kT + 61, 30 * kDay));
  EXPECT_TRUE(store.UseSession("u2", sessions[2].id, kT + 61, 30 * kDay));
  EXPECT_EQ(store.ListSessions("u0", kT + 61, 30 * kDay).size(), 2u);
}

// The keys one user with two sessions has in Redis, and their expiries.
TEST(RedisSessionsTest, LayoutAndExpiries) {
  KV_REQUIRE_SERVICE_ENV(url, "KEYVANE_TEST_REDIS_URL");
  auto store = RedisStoreFor(url);
  const std::string user = NewUserId();
  const std::int64_t now = jwt::UnixNow();
  const std::int64_t idle = 30 * kDay;
  Session a = Made(user, now, "phone"), b = Made(user, now, "laptop");
  ASSERT_TRUE(store->StartSession(a, "refresh-a", idle));
  ASSERT_TRUE(store->StartSession(b, "refresh-b", idle));
  const std::string cli = "redis-cli -u '" + url + "' ";
  EXPECT_EQ(Shell(cli + "GET keyvane_" + user), "refresh-b");
  EXPECT_EQ(Shell(cli + "TTL keyvane_" + user), "-1") << "the entry of a user keeps no expiry";
  const std::string key_a = "keyvane_session:" + user + ":" + a.id;
  EXPECT_EQ(Shell(cli + "HGET " + key_a + " user_agent"), "phone");
  EXPECT_EQ(Shell(cli + "HGET " + key_a + " created"), std::to_string(now));
  for (const std::string& key : {key_a, "keyvane_sessions:" + user}) {
    long ttl = std::stol(Shell(cli + "TTL " + key));
    EXPECT_GT(ttl, idle - 10) << key;
    EXPECT_LE(ttl, idle + 1) << key;
  }
  EXPECT_EQ(Shell(cli + "ZCARD keyvane_sessions:" + user), "2");
  // Ending both leaves nothing of the user behind.
  ASSERT_TRUE(store->EndUserSessions(user, "", false, now));
  EXPECT_EQ(Shell(cli + "EXISTS keyvane_" + user + " keyvane_sessions:" + user + " " + key_a), "0");
}

// A restarted Redis has forgotten the scripts; the store loads them again.
TEST(RedisSessionsTest, ScriptsSurviveARestartAndFailuresAreReported) {
  redis::testing::OwnServer server;
  ASSERT_TRUE(server.Start());
  auto store = RedisStoreFor(server.url());
  const std::int64_t now = jwt::UnixNow();
  Session s = Made("7", now);
  ASSERT_TRUE(store->StartSession(s, "r", 30 * kDay));
  server.Kill();
  auto failed = store->StartSession(s, "r", 30 * kDay);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), messages::kSessionStoreUnavailable);
  EXPECT_FALSE(store->UseSession("7", s.id, now, 30 * kDay));
  EXPECT_FALSE(store->ListSessions("7", now, 30 * kDay).has_value());
  EXPECT_FALSE(store->EndSession("7", s.id, now).has_value());
  EXPECT_FALSE(store->EndUserSessions("7", "", false, now).has_value());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(store->StartSession(s, "r", 30 * kDay));
  EXPECT_TRUE(store->UseSession("7", s.id, now, 30 * kDay).value_or(std::nullopt));
}

// Sign-ins and revocations of one user from many threads over two clients (two
// servers on one Redis): every session started and not revoked is there
// afterwards, every revoked one is gone, and a concurrent "end all but one"
// leaves exactly the sessions started after it.
TEST(RedisSessionsTest, ConcurrentSignInsAndRevocationsOfOneUserLoseNothing) {
  KV_REQUIRE_SERVICE_ENV(url, "KEYVANE_TEST_REDIS_URL");
  std::shared_ptr<RedisStore> instances[] = {RedisStoreFor(url), RedisStoreFor(url)};
  const std::string user = NewUserId();
  const std::int64_t now = jwt::UnixNow();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::vector<std::vector<Session>> started(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RedisStore& store = *instances[t % 2];
      for (int i = 0; i < kPerThread; ++i) {
        Session s = Made(user, now);
        if (!store.StartSession(s, "r", 30 * kDay, kThreads * kPerThread)) ++failures;
        started[t].push_back(s);
        // Every other one is revoked again, by the other instance.
        if (i % 2 == 1) {
          base::Result<bool> ended = instances[(t + 1) % 2]->EndSession(user, s.id, now);
          if (!ended || !*ended) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  std::set<std::string> expected;
  for (const auto& list : started) {
    for (std::size_t i = 0; i < list.size(); i += 2) expected.insert(list[i].id);
  }
  base::Result<std::vector<Session>> listed = instances[0]->ListSessions(user, now, 30 * kDay);
  ASSERT_TRUE(listed);
  auto ids = Ids(listed);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected);
  EXPECT_EQ(ids.size(), expected.size());
  ASSERT_TRUE(instances[1]->EndUserSessions(user, "", false, now));
}

// The same on the in-memory store (ThreadSanitizer checks its locking).
TEST(InMemorySessionsTest, ConcurrentSignInsAndRevocationsOfOneUserLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;  // 200 started, 104 left: within the bounds
  InMemoryStore store(InMemoryStore::kMaxSessions, kThreads * kPerThread);
  std::vector<std::vector<Session>> started(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Session s = Made("9", kT);
        store.StartSession(s, "r");
        started[t].push_back(s);
        if (i % 2 == 1 && !store.EndSession("9", s.id, kT, 30 * kDay)) ++failures;
        store.ListSessions("9", kT, 30 * kDay);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  std::size_t expected = 0;
  for (const auto& list : started) expected += (list.size() + 1) / 2;
  EXPECT_EQ(store.ListSessions("9", kT, 30 * kDay).size(), expected);
}

}  // namespace
}  // namespace keyvane::session
