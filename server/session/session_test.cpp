/*
 * Exercises the free functions for tokens and OAuth states with no store, with the in-memory store
 * and with Redis, and tests the two memory classes directly. The free functions go through the
 * global SessionStoreObj, which a test fills either with InitSession, which chooses by REDIS_URL,
 * or by placing a Redis store in it; the fixture empties it around each test. Expiry in the memory
 * table is driven by times passed as arguments, while Redis runs on its own clock, so checks there
 * allow some slack. Redis tests use a server named in the environment, or start their own where
 * they fill a global bound or kill the server.
 */
#include "server/session/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "redis/client.h"
#include "redis/testing/redis_server.h"
#include "server/constants/constants.h"
#include "server/constants/messages.h"
#include "server/constants/scoped_settings.h"
#include "server/session/store_test_support.h"

namespace keyvane::session {
namespace {

// Captures the standard log for the life of the object.
class LogCapture {
 public:
  // The sink is a pointer to out_, so the destructor has to detach it while out_ still exists.
  // Captures do not nest: the end of an inner one would also clear the sink of the outer.
  LogCapture() { base::SetLogSink(&out_); }
  ~LogCapture() { base::SetLogSink(nullptr); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Each test starts and ends without a store, as the process does before InitSession.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are set here so that the surroundings do not choose the store; a test that
    // wants Redis overrides them before it calls InitSession.
    Reset();
    settings_.Set(constants::REDIS_URL, "");
    settings_.Set(constants::REDIS_CA_FILE, "");
  }
  void TearDown() override { Reset(); }
  // Assigning a fresh value lets go of both stores at once. Tests that loop over several back ends
  // call it too, so that no store of the previous turn stays beside the next.
  static void Reset() { SessionStoreObj = {}; }

  constants::ScopedSettings settings_;
};

// Keys unique to this process: test cases run in parallel against one server.
std::string Key(std::string_view name) {
  // For process 1234, "race0" becomes "session_test:1234:race0". The same name gives the same key
  // again within a process, so tests that must not meet need different names.
  return "session_test:" + std::to_string(::getpid()) + ":" + std::string(name);
}

TEST_F(SessionTest, NoStoreBeforeInitSession) {
  // Without a store a write reports success though nothing is kept, so a caller learns of it only
  // by reading back an empty token.
  EXPECT_TRUE(SetToken("1", "v"));
  EXPECT_EQ(GetToken("1"), "");
  EXPECT_TRUE(DeleteToken("1"));
}

TEST_F(SessionTest, InitSessionWithoutRedisURLUsesMemory) {
  // The capture has to stand before InitSession, which logs its choice of store while it runs.
  LogCapture log;
  InitSession();
  EXPECT_NE(log.text().find(" Using in memory store to save sessions\n"), std::string::npos) << log.text();
  ASSERT_TRUE(SessionStoreObj.in_memory_store);
  EXPECT_FALSE(SessionStoreObj.redis_store);

  EXPECT_TRUE(SetToken("42", "first"));
  EXPECT_TRUE(SetToken("42", "second"));
  EXPECT_EQ(GetToken("42"), "second");
  EXPECT_EQ(GetToken("never-set"), "");
  EXPECT_TRUE(DeleteToken("42"));
  EXPECT_TRUE(DeleteToken("42"));  // missing: no error
  EXPECT_EQ(GetToken("42"), "");
  EXPECT_EQ(log.text().find("Error"), std::string::npos) << "the in-memory store logs nothing";
}

std::string Numbered(int i) { return "k" + std::to_string(i); }

// Fills a fresh store with n entries k0..k(n-1), written in that order.
std::unique_ptr<InMemoryStore> Filled(int n) {
  auto store = std::make_unique<InMemoryStore>();
  for (int i = 0; i < n; ++i) store->AddToken(Numbered(i), "v" + std::to_string(i));
  return store;
}

TEST(InMemoryStoreTest, BoundDropsOnlyTheOldestWrittenEntry) {
  // 499 present: a new key makes 500, nothing dropped.
  auto store = Filled(499);
  store->AddToken("new", "x");
  EXPECT_EQ(store->Size(), 500u);
  EXPECT_EQ(store->GetToken(Numbered(0)), "v0");

  // 500 present: a new key drops k0 alone.
  store = Filled(500);
  store->AddToken("new", "x");
  EXPECT_EQ(store->Size(), 500u);
  EXPECT_EQ(store->GetToken(Numbered(0)), "");
  for (int i = 1; i < 500; ++i) ASSERT_EQ(store->GetToken(Numbered(i)), "v" + std::to_string(i)) << i;
  EXPECT_EQ(store->GetToken("new"), "x");

  // 500 present: rewriting an existing key drops nothing and makes it the newest,
  // so the next new key drops k1, the oldest write now.
  store = Filled(500);
  store->AddToken(Numbered(0), "rewritten");
  EXPECT_EQ(store->Size(), 500u);
  store->AddToken("new", "x");
  EXPECT_EQ(store->GetToken(Numbered(0)), "rewritten");
  EXPECT_EQ(store->GetToken(Numbered(1)), "");
  EXPECT_EQ(store->Size(), 500u);

  // A deleted entry leaves the order: the next drop takes the oldest of the rest.
  store = Filled(500);
  store->DeleteToken(Numbered(0));
  store->AddToken("a", "1");  // 500 again, nothing dropped
  EXPECT_EQ(store->GetToken(Numbered(1)), "v1");
  // After the deletion and "a" the store holds 500 again, so "b" pushes out k1. The read of k1
  // just before did not save it: age counts from the last write, not the last read.
  store->AddToken("b", "2");
  EXPECT_EQ(store->GetToken(Numbered(1)), "");
  EXPECT_EQ(store->GetToken(Numbered(2)), "v2");
}

TEST(OAuthStateTableTest, StatesExpireAfterTenMinutesAndAreTakenOnce) {
  InMemoryStateTable table;
  const auto t0 = InMemoryStateTable::Clock::now();
  ASSERT_TRUE(table.Add("a", "google", "c", t0));
  ASSERT_TRUE(table.Add("b", "github", "c", t0));
  // The lifetime excludes its end: after 599 seconds the state is still given out, after exactly
  // 600 it is not.
  EXPECT_EQ(table.Take("a", t0 + kOAuthStateLifetime - std::chrono::seconds(1)), "google");
  // Asked at t0, when the state could not have expired, so the empty answer can only come from the
  // first take.
  EXPECT_EQ(table.Take("a", t0), "") << "taken once";
  EXPECT_EQ(table.Take("b", t0 + kOAuthStateLifetime), "") << "expired";
  EXPECT_EQ(table.Size(), 0u) << "an expired entry is dropped, not kept";
}

// Nothing under way is pushed out: a client at its bound, or a full table, refuses new sign-ins
// until a state is taken or expires.
TEST(OAuthStateTableTest, BoundsPerClientAndInAllRefuseInsteadOfEvicting) {
  // Room for five states in all and two for each client.
  InMemoryStateTable table(5, 2);
  const auto t0 = InMemoryStateTable::Clock::now();
  // Checks that a refusal is a rate limit and returns its waiting time in seconds. An Add that was
  // wrongly accepted gives -1, which matches no expected time, and returns before error() is
  // called on a success. Both returns need the same type, since the lambda's return type is
  // deduced.
  auto refused_for = [](const base::Status& st) {
    EXPECT_FALSE(st);
    if (st) return -1LL;
    EXPECT_TRUE(st.error().IsRateLimited());
    EXPECT_EQ(st.error().message(), messages::kTooManyRequests);
    return st.error().retry_after_seconds();
  };
  ASSERT_TRUE(table.Add("a1", "google", "A", t0));
  ASSERT_TRUE(table.Add("a2", "google", "A", t0 + std::chrono::seconds(10)));
  // Client A is at its bound of two. Its older state a1 ends at 600 seconds and the call comes at
  // 20, so room appears in 580.
  EXPECT_EQ(refused_for(table.Add("a3", "google", "A", t0 + std::chrono::seconds(20))), 580);
  for (const char* k : {"b1", "b2"}) ASSERT_TRUE(table.Add(k, "google", "B", t0 + std::chrono::seconds(30)));
  ASSERT_TRUE(table.Add("c1", "google", "C", t0 + std::chrono::seconds(30)));
  // D has no state yet, but a1, a2, b1, b2 and c1 fill the table. The earliest to end is a1 at 600
  // seconds, 500 after this call.
  EXPECT_EQ(refused_for(table.Add("d1", "google", "D", t0 + std::chrono::seconds(100))), 500);
  EXPECT_EQ(table.Size(), 5u);
  EXPECT_EQ(table.Take("a1", t0 + std::chrono::seconds(100)), "google") << "still there";
  ASSERT_TRUE(table.Add("d1", "github", "D", t0 + std::chrono::seconds(100)));
  // With a1 taken, A is below its own bound, but d1 filled the table again. The next to end is a2,
  // at 610 seconds, hence 510 from 100.
  EXPECT_EQ(refused_for(table.Add("a3", "google", "A", t0 + std::chrono::seconds(100))), 510)
      << "the table is full: until a2 leaves";
  // Expired states free their room.
  ASSERT_TRUE(table.Add("a3", "google", "A", t0 + kOAuthStateLifetime + std::chrono::seconds(40)));
  // At 640 seconds a2 (610), b1, b2 and c1 (630) have expired; d1 lasts until 700 and stays beside
  // the new a3.
  EXPECT_EQ(table.Size(), 2u);
}

TEST_F(SessionTest, OAuthStatesDoNotPushOutSessions) {
  InitSession();
  // Brings the session entries exactly to their bound of 500, so a single further entry in the
  // same table would push one out.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(SetToken(std::to_string(i), "refresh"));
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(SetOAuthState("state-" + std::to_string(i) + "___https://a.example", "google",
                              "192.0.2." + std::to_string(i % 200)));
  EXPECT_EQ(SessionStoreObj.in_memory_store->Size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(GetToken(std::to_string(i)), "refresh") << i;
  // A state is no session entry and a session entry is no state.
  EXPECT_EQ(GetToken("state-7___https://a.example"), "");
  // "42" is a live session entry at this point, so the empty answer shows that the two tables are
  // apart.
  EXPECT_EQ(TakeOAuthState("42", "192.0.2.7"), "");
  EXPECT_EQ(TakeOAuthState("state-7___https://a.example", "192.0.2.7"), "google");
}

TEST_F(SessionTest, RedisOAuthStateHasItsOwnKeyAndExpiry) {
  KV_REQUIRE_SERVICE_ENV(url, "KEYVANE_TEST_REDIS_URL");
  // Puts the store in place without InitSession, so neither REDIS_URL nor the ping at startup
  // plays a part.
  SessionStoreObj.redis_store = RedisStoreFor(url);
  const std::string state = Key("uuid") + "___https://app.example.com/";
  const std::string client = Key("192.0.2.");
  ASSERT_TRUE(SetOAuthState(state, "github", client));
  const std::string key = "keyvane_oauth_state_" + state;
  const std::string cli = "redis-cli -u '" + url + "' ";
  // Redis counts the time to live down from 600 seconds; the lower limit leaves some seconds for
  // starting redis-cli.
  const long ttl = std::stol(Shell(cli + "TTL '" + key + "'"));
  EXPECT_GT(ttl, 590);
  EXPECT_LE(ttl, 600);
  // ZSCORE prints nothing for a missing member, so any output shows that the state is entered in
  // the sorted set of its client.
  EXPECT_EQ(Shell(cli + "ZSCORE keyvane_oauth_states:" + client + " '" + key + "'").empty(), false);
  EXPECT_EQ(GetToken(state), "") << "not readable as a session entry";
  EXPECT_EQ(TakeOAuthState(state, client), "github");
  // EXISTS counts the keys found among both names. 0 means the take removed the state and also its
  // entry in the client's set, since Redis deletes a sorted set when its last member goes.
  EXPECT_EQ(Shell(cli + "EXISTS '" + key + "' keyvane_oauth_states:" + client), "0");
  EXPECT_EQ(TakeOAuthState(state, client), "");
}

// The bounds of the memory table hold in Redis too (a Redis of its own: the bound in all is global).
TEST_F(SessionTest, RedisOAuthStatesRefuseBeyondTheirBounds) {
  redis::testing::OwnServer server;
  ASSERT_TRUE(server.Start());
  SessionStoreObj.redis_store = RedisStoreFor(server.url());
  // Smaller bounds than in the memory test: two for each client, three in all.
  settings_.Set(constants::OAUTH_STATES_PER_CLIENT, 2);
  settings_.Set(constants::OAUTH_STATES_MAX, 3);
  ASSERT_TRUE(SetOAuthState("a1", "google", "A"));
  ASSERT_TRUE(SetOAuthState("a2", "google", "A"));
  base::Status refused = SetOAuthState("a3", "google", "A");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsRateLimited());
  // a1 was stored a moment ago, so nearly its whole lifetime of 600 seconds is left to wait.
  EXPECT_GE(refused.error().retry_after_seconds(), 599);
  ASSERT_TRUE(SetOAuthState("b1", "google", "B"));
  // C holds nothing, but a1, a2 and b1 reach the bound in all, so this refusal comes from the
  // total and not from the client.
  refused = SetOAuthState("c1", "google", "C");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsRateLimited());
  EXPECT_EQ(TakeOAuthState("a1", "A"), "google") << "nothing was pushed out";
  EXPECT_TRUE(SetOAuthState("c1", "google", "C"));
  EXPECT_EQ(TakeOAuthState("a2", "A"), "google");
  EXPECT_EQ(TakeOAuthState("b1", "B"), "google");
}

// Simultaneous callbacks with one state: exactly one takes it, on both stores.
TEST_F(SessionTest, ConcurrentTakesOfOneStateGiveItOnce) {
  // The empty URL stands for the in-memory store, which needs no server and is therefore tested in
  // any case.
  std::vector<std::string> urls = {""};
  if (std::string url = redis::testing::Env("KEYVANE_TEST_REDIS_URL"); !url.empty()) {
    urls.push_back(url);
  } else if (redis::testing::ServicesRequired()) {
    // Records the failure without leaving the test, so the in-memory rounds still run.
    ADD_FAILURE() << "KEYVANE_TEST_REDIS_URL is not set";
  }
  for (const std::string& url : urls) {
    Reset();
    if (url.empty()) {
      InitSession();
    } else {
      SessionStoreObj.redis_store = RedisStoreFor(url);
    }
    for (int round = 0; round < 20; ++round) {
      // A new state for each round, so a round cannot win or lose by what an earlier one left
      // behind.
      const std::string state = Key("race" + std::to_string(round)) + "___https://a.example/";
      ASSERT_TRUE(SetOAuthState(state, "google", "192.0.2.1"));
      std::atomic<int> winners{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        // The threads use state and winners by reference; both outlive them because the join comes
        // before the end of the round.
        threads.emplace_back([&] {
          if (TakeOAuthState(state, "192.0.2.1") == "google") ++winners;
        });
      }
      for (auto& th : threads) th.join();
      ASSERT_EQ(winners.load(), 1) << (url.empty() ? "memory" : url) << " round " << round;
    }
  }
}

TEST_F(SessionTest, RedisEntryIsPrefixedAndHasNoExpiry) {
  KV_REQUIRE_SERVICE_ENV(url, "KEYVANE_TEST_REDIS_URL");
  settings_.Set(constants::REDIS_URL, url);
  LogCapture log;
  InitSession();
  EXPECT_NE(log.text().find(" Using redis store to save sessions\n"), std::string::npos) << log.text();
  ASSERT_TRUE(SessionStoreObj.redis_store);
  EXPECT_FALSE(SessionStoreObj.in_memory_store);

  ASSERT_TRUE(SetToken("42", "v"));
  // Checked with another client: the Redis string keyvane_42 holds v and has no time to live.
  EXPECT_EQ(Shell("redis-cli -u '" + url + "' GET keyvane_42"), "v");
  // TTL answers -1 for a key without expiry and -2 for a missing key, so this also proves that the
  // key exists.
  EXPECT_EQ(Shell("redis-cli -u '" + url + "' TTL keyvane_42"), "-1");
  ASSERT_TRUE(SetToken("42", "w"));
  EXPECT_EQ(GetToken("42"), "w");
  ASSERT_TRUE(DeleteToken("42"));
  EXPECT_EQ(Shell("redis-cli -u '" + url + "' EXISTS keyvane_42"), "0");
  EXPECT_TRUE(DeleteToken("42"));  // missing: no error
}

TEST_F(SessionTest, RedisMissingKeyIsEmptyAndLogsRedisNil) {
  KV_REQUIRE_SERVICE_ENV(url, "KEYVANE_TEST_REDIS_URL");
  SessionStoreObj.redis_store = RedisStoreFor(url);
  LogCapture log;
  // To the caller a missing key looks the same as on the in-memory store; the difference is that
  // Redis logs it as an error.
  EXPECT_EQ(GetToken(Key("never-set")), "");
  EXPECT_NE(log.text().find(" Error getting token from redis store: redis: nil\n"), std::string::npos)
      << log.text();
}

TEST_F(SessionTest, RedisOverUnixSocketAndTls) {
  KV_REQUIRE_SERVICE_ENV(socket, "KEYVANE_TEST_REDIS_SOCKET");
  KV_REQUIRE_SERVICE_ENV(rediss, "KEYVANE_TEST_REDISS_URL");
  KV_REQUIRE_SERVICE_ENV(ca, "KEYVANE_TEST_REDIS_CA");
  for (const std::string& url : {"unix://" + socket + "?db=0", rediss}) {
    Reset();
    settings_.Set(constants::REDIS_URL, url);
    settings_.Set(constants::REDIS_CA_FILE, ca);
    InitSession();
    std::string key = Key("transport");
    // The URL serves as the value, so an entry left over from the other transport would not pass
    // for this one.
    ASSERT_TRUE(SetToken(key, url)) << url;
    EXPECT_EQ(GetToken(key), url);
    EXPECT_TRUE(DeleteToken(key)) << url;
  }
}

TEST_F(SessionTest, RedisGoingAwayIsReportedAndTheStoreRecovers) {
  redis::testing::OwnServer server;
  ASSERT_TRUE(server.Start());
  SessionStoreObj.redis_store = RedisStoreFor(server.url());
  ASSERT_TRUE(SetToken("7", "before"));

  server.Kill();
  {
    // The inner block ends the capture before the server returns, so the text holds only what was
    // logged during the outage.
    LogCapture log;
    auto set = SetToken("7", "while down");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), messages::kSessionStoreUnavailable);
    EXPECT_EQ(set.error().code(), base::ErrorCode::kUnavailable);
    auto del = DeleteToken("7");
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().message(), messages::kSessionStoreUnavailable);
    // Unlike the write and the delete, a read cannot report the outage: it gives the same empty
    // token as a missing key, and only the log tells them apart.
    EXPECT_EQ(GetToken("7"), "");
    std::string text = log.text();
    // The caller gets a general message, while the cause with the address goes to the log.
    EXPECT_NE(text.find(" Error saving redis token: redis: connect 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find(" Error deleting redis token: redis: connect 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find(" Error getting token from redis store: redis: connect 127.0.0.1:"),
              std::string::npos)
        << text;
  }

  ASSERT_TRUE(server.Start());
  // The store object is still the one from before the outage, so it has to connect again by
  // itself, without a failed first try.
  EXPECT_TRUE(SetToken("7", "after")) << "the first command after the restart";
  EXPECT_EQ(GetToken("7"), "after");
  EXPECT_TRUE(DeleteToken("7"));
}

TEST_F(SessionTest, InitSessionStopsOnABadURL) {
  // In this style the child starts the test program anew and runs this test up to the death
  // statement, instead of forking a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* url;
    const char* log;
  } cases[] = {
      {"redis://localhost:6379/0?x=1", "Error parsing redis url: redis: no options supported"},
      {"unix://", "Error parsing redis url: redis: empty unix socket path"},
      {"memcached://localhost", "Error parsing redis url: redis: invalid URL scheme: memcached"},
  };
  for (const auto& c : cases) {
    settings_.Set(constants::REDIS_URL, c.url);
    // The pattern is matched against the child's error output; the digits, slashes and colons are
    // the time stamp of the second log line. The expected text goes into it unescaped, so a new
    // case must be free of special pattern characters.
    EXPECT_EXIT(InitSession(), ::testing::ExitedWithCode(1),
                "Using redis store to save sessions\n[0-9/: ]+" + std::string(c.log) + "\n")
        << c.url;
  }
}

TEST_F(SessionTest, InitSessionStopsWhenThePingFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a child process, which finds its own free port.
  settings_.Set(constants::REDIS_URL,
                "redis://127.0.0.1:" + std::to_string(redis::testing::FreePort()) + "/0");
  EXPECT_EXIT(InitSession(), ::testing::ExitedWithCode(1),
              "Error connecting to redis server redis: connect 127.0.0.1:[0-9]+: Connection refused\n");
}

TEST_F(SessionTest, InitSessionStopsOnAnUntrustedTlsServer) {
  KV_REQUIRE_SERVICE_ENV(rediss, "KEYVANE_TEST_REDISS_URL");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  settings_.Set(constants::REDIS_URL, rediss);  // no REDIS_CA_FILE: the test CA is not trusted
  // The pattern stops after the handshake, leaving the reason that follows open.
  EXPECT_EXIT(InitSession(), ::testing::ExitedWithCode(1),
              "Error connecting to redis server redis: TLS handshake");
}

// Many threads on both stores at once (the test build under ThreadSanitizer
// checks the locking): the in-memory store stays within its bound, and every
// thread reads back what it wrote to Redis.
TEST(SessionConcurrencyTest, ManyThreadsOnBothStores) {
  KV_REQUIRE_SERVICE_ENV(url, "KEYVANE_TEST_REDIS_URL");
  InMemoryStore memory;
  auto redis_store = RedisStoreFor(url);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The eight threads write 1600 different keys, far more than the bound, so entries are
        // pushed out while other threads are at work.
        std::string key = "t" + std::to_string(t) + ":" + std::to_string(i);
        memory.AddToken(key, "v");
        // The result is not checked: other threads may have pushed the key out already.
        memory.GetToken(key);
        // Deletes an older key of the same thread, for i = 6 the one of round 3, which may be gone
        // by then; for i = 0 it is the key just written.
        if (i % 3 == 0) memory.DeleteToken("t" + std::to_string(t) + ":" + std::to_string(i / 2));
        if (memory.Size() > InMemoryStore::kMaxEntries) ++failures;
      }
    });
    threads.emplace_back([&, t] {
      // One key for each thread, so no other thread can change the value between the write and the
      // read.
      std::string key = Key("concurrent" + std::to_string(t));
      for (int i = 0; i < kRounds / 4; ++i) {
        std::string value = std::to_string(i);
        if (!redis_store->AddToken(key, value)) ++failures;
        if (redis_store->GetToken(key) != value) ++failures;
      }
      // Entries in Redis have no expiry, so the key would otherwise stay on the shared server.
      if (!redis_store->DeleteToken(key)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(memory.Size(), InMemoryStore::kMaxEntries);
}

}  // namespace
}  // namespace keyvane::session
