/*
 * Tests rate parsing, the growing wait, both stores and the Limiter over a store that fails.
 * StoreTest runs the same cases against memory and Redis, so a difference in behaviour between the
 * two shows up as one failing variant. Time comes from a FakeClock whose value is passed into each
 * store call, which lets the tests step to the exact millisecond where an answer changes and keeps
 * refills out of the concurrent cases. The Limiter tests capture the log in a string stream and
 * put the sink back before that stream goes away.
 */
#include "ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "base/log.h"
#include "redis/client.h"
#include "redis/options.h"
#include "redis/testing/redis_server.h"

namespace ratelimit {
namespace {

constexpr std::int64_t kSecond = 1000;

TEST(ParseRateTest, Table) {
  struct {
    std::string_view text;
    std::int64_t count, period_ms;  // count 0: must fail
  } cases[] = {
      {"10/1m", 10, 60'000},
      {"20/1h", 20, 3'600'000},
      {"3/15m", 3, 900'000},
      {"60/60s", 60, 60'000},
      {"20/h", 20, 3'600'000},
      {"1/1s", 1, 1000},
      {"", 0, 0},
      {"10", 0, 0},
      {"10/", 0, 0},
      {"/1m", 0, 0},
      {"0/1m", 0, 0},
      {"-1/1m", 0, 0},
      {"10/0m", 0, 0},
      {"10/1d", 0, 0},
      {"10/1.5m", 0, 0},
      {"10 /1m", 0, 0},
      {"5000/1s", 0, 0},
  };
  for (const auto& c : cases) {
    auto rate = ParseRate(c.text);
    // A refused text must give an error, not a zero rate. "10 /1m" and "10/1.5m" begin with valid
    // digits and fail for what follows them; "5000/1s" fails because it asks for more than one
    // token a millisecond.
    if (c.count == 0) {
      EXPECT_FALSE(rate) << c.text;
      continue;
    }
    ASSERT_TRUE(rate) << c.text << ": " << rate.error().message();
    EXPECT_EQ(rate->count, c.count) << c.text;
    EXPECT_EQ(rate->period_ms, c.period_ms) << c.text;
  }
}

TEST(WaitAfterTest, DoublesUpToTheMaximum) {
  FailurePolicy p;  // 5 free, 30 s doubling, at most 900 s
  struct {
    std::int64_t failures, wait_s;
  } cases[] = {{0, 0},   {4, 0},   {5, 30},   {6, 60},   {7, 120},
               {8, 240}, {9, 480}, {10, 900}, {11, 900}, {1000, 900}};
  // Ten failures double 30 s five times to 960 s, which is capped at 900. The row with 1000
  // failures would overflow if the doubling did not stop at the cap.
  for (const auto& c : cases) EXPECT_EQ(WaitAfter(c.failures, p), c.wait_s * kSecond) << c.failures;
}

// --- the same behaviour from both stores --------------------------------------

enum class Kind { kMemory, kRedis };

// Runs each case once per store kind. The helpers read the time from clock_, so a test moves time
// by advancing it, and a store error fails the test instead of passing as a decision.
class StoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { MakeStore({}); }

  // A store of `tables` (none: one of 1000 keys in memory, unbounded in Redis).
  void MakeStore(std::vector<Table> tables) {
    // Ends here for memory, which leaves client_ null; the tests use that to skip their checks on
    // Redis key lifetimes.
    if (GetParam() == Kind::kMemory) {
      store_ = tables.empty() ? NewMemoryStore(1000) : NewMemoryStore(std::move(tables));
      return;
    }
    KV_REQUIRE_SERVICE_ENV(url, "KEYVANE_TEST_REDIS_URL");
    auto options = redis::ParseURL(url);
    ASSERT_TRUE(options);
    auto client = redis::Client::Create(*options);
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    // Time, process id and test name keep runs apart on a shared server. FakeClock starts at the
    // same instant in each test, so counters left by an earlier run would otherwise still look
    // live.
    prefix_ = "ratelimit-test:" + std::to_string(SystemClock().NowMillis()) + ":" +
              std::to_string(::getpid()) + ":" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
    // The name of a parameterised test contains a slash, as in "Name/Redis".
    for (char& ch : prefix_) {
      if (ch == '/') ch = '-';
    }
    store_ = NewRedisStore(client_.get(), prefix_, std::move(tables));
  }

  Decision Take(std::initializer_list<Bucket> buckets) {
    auto d = store_->Take(std::span<const Bucket>(buckets.begin(), buckets.size()), clock_.NowMillis());
    EXPECT_TRUE(d) << d.error().message();
    // An error becomes an allowing Decision so the test can go on, but the line above has already
    // marked it as failed.
    return d.value_or(Decision{});
  }
  // One attempt that fails (when it may run at all).
  Decision Attempt(std::string_view key, std::string_view group) {
    auto d = store_->BeginAttempt(key, group, policy_, clock_.NowMillis());
    EXPECT_TRUE(d) << d.error().message();
    return d.value_or(Decision{});
  }
  void Succeed(std::string_view key, std::string_view group) {
    auto s = store_->AttemptSucceeded(key, group, policy_, clock_.NowMillis());
    EXPECT_TRUE(s) << s.error().message();
  }

  // Redis only: the key's time to live in milliseconds (-1: none, -2: absent).
  long long Pttl(const std::string& key) {
    auto r = client_->Do({"PTTL", prefix_ + key});
    EXPECT_TRUE(r);
    // -3 marks a failed call, apart from the -1 and -2 that Redis itself returns.
    return r ? r->integer : -3;
  }

  FakeClock clock_;
  FailurePolicy policy_;
  // Declared before store_, so it is destroyed after it: the Redis store holds a bare pointer to
  // the client.
  std::unique_ptr<redis::Client> client_;
  std::string prefix_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, BucketAllowsItsBurstThenOneTokenPerInterval) {
  const Rate rate{10, 60 * kSecond};  // a token every 6 s
  // Ten takes at one instant use up the burst, and the next token is due 60 s / 10 = 6 s later.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Take({{"b", rate}}).allowed) << i;
  Decision refused = Take({{"b", rate}});
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after_ms, 6 * kSecond);
  EXPECT_EQ(refused.RetryAfterSeconds(), 6);

  // One millisecond before the token is due the take still fails; at 6 s exactly one passes and a
  // second does not.
  clock_.Advance(6 * kSecond - 1);
  EXPECT_FALSE(Take({{"b", rate}}).allowed);
  clock_.Advance(1);
  EXPECT_TRUE(Take({{"b", rate}}).allowed);
  EXPECT_FALSE(Take({{"b", rate}}).allowed);

  // A full period of quiet refills the whole burst, and no more.
  clock_.Advance(10 * 60 * kSecond);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Take({{"b", rate}}).allowed) << i;
  EXPECT_FALSE(Take({{"b", rate}}).allowed);
  // Other keys have buckets of their own.
  EXPECT_TRUE(Take({{"other", rate}}).allowed);
  if (client_) {
    EXPECT_GT(Pttl("b"), 0);
    // The bound is a full period plus one interval, 66 s in all.
    EXPECT_LE(Pttl("b"), 60 * kSecond + 6 * kSecond);
  }
}

TEST_P(StoreTest, SeveralBucketsGiveAllOrNothing) {
  const Rate client_rate{20, 3600 * kSecond};
  const Rate recipient_rate{3, 900 * kSecond};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Take({{"client", client_rate}, {"to:a", recipient_rate}}).allowed);
  Decision refused = Take({{"client", client_rate}, {"to:a", recipient_rate}});
  EXPECT_FALSE(refused.allowed);
  // Three per 900 s is a token every 300 s. The client's bucket still has tokens, so the
  // recipient's wait is the one reported.
  EXPECT_EQ(refused.retry_after_ms, 300 * kSecond);
  // The refusal took nothing from the client's bucket: 17 are left.
  for (int i = 0; i < 17; ++i)
    EXPECT_TRUE(Take({{"client", client_rate}, {"to:" + std::to_string(i), recipient_rate}}).allowed) << i;
  // The client's 3 + 17 = 20 tokens are gone, so even an unused recipient is refused.
  EXPECT_FALSE(Take({{"client", client_rate}, {"to:fresh", recipient_rate}}).allowed);
}

TEST_P(StoreTest, FailuresInARowImposeAGrowingWait) {
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Attempt("acct:client", "acct").allowed) << i;

  Decision wait = Attempt("acct:client", "acct");  // the sixth, after five failures
  EXPECT_FALSE(wait.allowed);
  EXPECT_EQ(wait.retry_after_ms, 30 * kSecond);
  EXPECT_TRUE(Attempt("acct:other-client", "acct").allowed);  // another client of the account is not held up

  clock_.Advance(30 * kSecond - 1);
  // The refused attempt 29.999 s earlier did not restart the wait, or more than 1 ms would be
  // left.
  EXPECT_EQ(Attempt("acct:client", "acct").retry_after_ms, 1);  // a refusal counts nothing
  clock_.Advance(1);
  EXPECT_TRUE(Attempt("acct:client", "acct").allowed);  // the sixth failure: 60 s
  EXPECT_EQ(Attempt("acct:client", "acct").retry_after_ms, 60 * kSecond);

  for (int i = 0; i < 6; ++i) {
    // The inner attempt is refused and serves to read the remaining wait. The rounds wait 60, 120,
    // 240, 480, 900 and 900 s, which takes the run from 6 failures to 12.
    clock_.Advance(Attempt("acct:client", "acct").retry_after_ms);
    EXPECT_TRUE(Attempt("acct:client", "acct").allowed);
  }
  EXPECT_EQ(Attempt("acct:client", "acct").retry_after_ms, 900 * kSecond);  // capped
  if (client_) {
    EXPECT_GT(Pttl("acct:client"), 0);
    EXPECT_GT(Pttl("acct"), 0);
  }

  // A success clears the run.
  clock_.AdvanceSeconds(900);
  EXPECT_TRUE(Attempt("acct:client", "acct").allowed);
  Succeed("acct:client", "acct");
  // Five more pass without a wait, which shows that the long run was dropped and not merely
  // shortened by one.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Attempt("acct:client", "acct").allowed) << i;
  EXPECT_FALSE(Attempt("acct:client", "acct").allowed);
}

TEST_P(StoreTest, QuietForgetsARunOfFailures) {
  for (int i = 0; i < 5; ++i) Attempt("k", "g");
  EXPECT_FALSE(Attempt("k", "g").allowed);
  clock_.Advance(policy_.forget_after_ms);
  EXPECT_TRUE(Attempt("k", "g").allowed);  // counts from one again
  // The second attempt is the real check. Had the old run survived, the first would pass as its
  // wait is long over, but this one would be refused.
  EXPECT_TRUE(Attempt("k", "g").allowed);
}

TEST_P(StoreTest, TooManyFailuresOfAGroupLockEveryKeyOfIt) {
  // 100 failures within the hour, each from another client: no lock yet.
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(Attempt("acct:c" + std::to_string(i), "acct").allowed) << i;
    // 100 steps of 10 s make 1000 s, so the whole series stays inside the window of 3600 s.
    clock_.Advance(10 * kSecond);
  }
  // A success is not a failure: it takes its own count back.
  EXPECT_TRUE(Attempt("acct:user", "acct").allowed);
  // Without this the next client would be the 102nd failure and would meet the lock that the 101st
  // sets off.
  Succeed("acct:user", "acct");
  EXPECT_TRUE(Attempt("acct:c100", "acct").allowed);  // the 101st failure
  Decision locked = Attempt("acct:fresh", "acct");
  EXPECT_FALSE(locked.allowed);
  // The lock hits a client that has not failed once, for the full 900 s.
  EXPECT_EQ(locked.retry_after_ms, policy_.max_wait_ms);
  EXPECT_TRUE(Attempt("other:fresh", "other").allowed);  // another group
  clock_.Advance(policy_.max_wait_ms);
  EXPECT_TRUE(
      Attempt("acct:fresh", "acct").allowed);  // and, still more than 100 within the hour, locks again
  // The attempt just before was let in and counted, which brought the lock back for the whole
  // group.
  EXPECT_FALSE(Attempt("acct:fresh2", "acct").allowed);
  // An hour and more later the window has emptied.
  clock_.Advance(2 * policy_.group_window_ms);
  EXPECT_TRUE(Attempt("acct:fresh3", "acct").allowed);
}

TEST_P(StoreTest, ConcurrentAttemptsGetOneCheckEachPastTheFreeFailures) {
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto d = store_->BeginAttempt("acct:client", "acct", policy_, clock_.NowMillis());
        if (d && d->allowed) ++allowed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The 40 attempts come at one frozen instant. If checking and counting were separate steps,
  // several threads could see four failures and more than five would pass. Store errors are not
  // counted as allowed, so they show up as a lower number.
  EXPECT_EQ(allowed.load(), 5);
}

TEST_P(StoreTest, ConcurrentTakesNeverExceedTheBucket) {
  const Rate rate{50, 3600 * kSecond};
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Bucket b{"shared", rate};
        auto d = store_->Take(std::span<const Bucket>(&b, 1), clock_.NowMillis());
        if (d && d->allowed) ++allowed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 160 takes compete for 50 tokens and the clock stands still, so no refill can blur the count.
  EXPECT_EQ(allowed.load(), 50);
}

TEST_P(StoreTest, AFullTableRefusesNewKeysAndKeepsEveryLiveOne) {
  // Keys starting with "acct:" share 2 places and everything else shares 4. The three runs below
  // take 3 client places, "acct:jane" takes one account place, and "pw:1" then fills the client
  // table.
  MakeStore({{"accounts", "acct:", 2}, {"clients", "", 4}});
  // More than 2 failures lock the group, so the third run sets off the lock.
  policy_.group_max_failures = 2;
  const Rate rate{10, 60 * kSecond};  // an entry lives 6 s after one take
  // Three clients fail on one account: it is locked.
  for (const char* run : {"run:a", "run:b", "run:c"}) EXPECT_TRUE(Attempt(run, "acct:jane").allowed) << run;
  EXPECT_EQ(Attempt("run:a", "acct:jane").retry_after_ms, policy_.max_wait_ms);

  // A flood of made-up clients fills the client table and then is refused, for as long as
  // the first entry to leave still lives; nothing live was pushed out.
  EXPECT_TRUE(Take({{"pw:1", rate}}).allowed);
  clock_.Advance(1000);
  for (const char* key : {"pw:2", "pw:3"}) {
    Decision d = Take({{key, rate}});
    EXPECT_FALSE(d.allowed) << key;
    EXPECT_TRUE(d.table_full) << key;
    // "pw:1" lives 6 s and 1 s has passed, so the first place opens in 5 s.
    EXPECT_EQ(d.retry_after_ms, 5 * kSecond) << key;
  }
  EXPECT_FALSE(Take({{"pw:1", rate}, {"pw:4", rate}}).allowed);  // all or nothing: pw:1 keeps its tokens
  Decision locked = Attempt("run:a", "acct:jane");
  // Both entries of this attempt exist already, so a full table does not matter and the lock is
  // what refuses it, with 1 s of it gone.
  EXPECT_FALSE(locked.table_full);
  EXPECT_EQ(locked.retry_after_ms, policy_.max_wait_ms - 1000);
  // A new client needs room too; a new account needs room in its own table.
  EXPECT_TRUE(Attempt("run:z", "acct:bob").table_full);
  clock_.Advance(5 * kSecond);  // pw:1 leaves
  // This also shows that the refused pair left "pw:1" alone: another token taken from it would
  // have kept it alive for 6 s more and the table full. The new entries fill both tables.
  EXPECT_TRUE(Attempt("run:z", "acct:bob").allowed);
  Decision no_room = Take({{"pw:5", rate}, {"acct:mail:carl", rate}});
  EXPECT_TRUE(no_room.table_full);
  // After 6 s of flooding the lock still has its original end, so it was neither dropped nor
  // renewed.
  EXPECT_EQ(Attempt("run:b", "acct:jane").retry_after_ms, policy_.max_wait_ms - 6000);
}

TEST_P(StoreTest, KeysWithoutAGroupCountOnTheirOwn) {
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Attempt("dev:1", "").allowed) << i;
  // An empty group still leaves the key's own run: five free failures, then 30 s.
  EXPECT_EQ(Attempt("dev:1", "").retry_after_ms, 30 * kSecond);
  EXPECT_TRUE(Attempt("dev:2", "").allowed);
  clock_.AdvanceSeconds(30);
  EXPECT_TRUE(Attempt("dev:1", "").allowed);
  Succeed("dev:1", "");
  // The success wiped the run of six, so five attempts are free again.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Attempt("dev:1", "").allowed) << i;
}

TEST_P(StoreTest, ARefundGivesOneTokenBackAndNeverMore) {
  const Rate rate{3, 60 * kSecond};
  Bucket b{"admin:c", rate};
  // Refunding an untouched key must succeed and leave a full bucket, which the three takes and one
  // refusal below confirm.
  EXPECT_TRUE(store_->Refund(b, clock_.NowMillis()));  // nothing taken: nothing to give back
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Take({b}).allowed) << i;
  EXPECT_FALSE(Take({b}).allowed);
  EXPECT_TRUE(store_->Refund(b, clock_.NowMillis()));
  EXPECT_TRUE(Take({b}).allowed);
  EXPECT_FALSE(Take({b}).allowed);
  // Five refunds against three tokens taken: the bucket stops at full, so exactly three takes pass
  // afterwards.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(store_->Refund(b, clock_.NowMillis()));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Take({b}).allowed) << i;
  EXPECT_FALSE(Take({b}).allowed);
}

// The generator ends each test name with "Memory" or "Redis", so a filter can pick one store.
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(Kind::kMemory, Kind::kRedis),
                         [](const auto& info) { return info.param == Kind::kMemory ? "Memory" : "Redis"; });

TEST(MemoryStoreTest, KeepsAtMostItsBoundOfKeys) {
  FakeClock clock;
  auto store = NewMemoryStore(3);
  auto take = [&](std::string key, std::int64_t hours) {
    // With a count of 1, a single take empties the bucket, and its entry lives for the whole
    // period of the given hours.
    Bucket b{std::move(key), {1, hours * 3600 * kSecond}};
    return *store->Take(std::span<const Bucket>(&b, 1), clock.NowMillis());
  };
  EXPECT_TRUE(take("a", 2).allowed);
  EXPECT_TRUE(take("b", 1).allowed);
  EXPECT_TRUE(take("c", 3).allowed);
  Decision full = take("d", 1);
  EXPECT_FALSE(full.allowed);
  EXPECT_TRUE(full.table_full);
  EXPECT_EQ(full.retry_after_ms, 3600 * kSecond);  // "b" leaves first
  EXPECT_FALSE(take("a", 2).allowed);              // still counted
  // At exactly one hour "b" has expired and makes room for "d", while "a" has another hour to go
  // and still refuses.
  clock.AdvanceSeconds(3600);
  EXPECT_TRUE(take("d", 1).allowed);
  EXPECT_FALSE(take("a", 2).allowed);
}

// --- the limiter over a failing store -----------------------------------------

class BrokenStore : public Store {
 public:
  // Each method of this store fails with the same error, so whatever the Limiter lets through
  // below is its own choice.
  base::Result<Decision> Take(std::span<const Bucket>, std::int64_t) override { return Broken(); }
  base::Result<Decision> BeginAttempt(std::string_view, std::string_view, const FailurePolicy&,
                                      std::int64_t) override {
    return Broken();
  }
  base::Status AttemptSucceeded(std::string_view, std::string_view, const FailurePolicy&,
                                std::int64_t) override {
    return base::Fail(base::Error::Unavailable("connection refused"));
  }
  base::Status Refund(const Bucket&, std::int64_t) override {
    return base::Fail(base::Error::Unavailable("connection refused"));
  }

 private:
  static base::Result<Decision> Broken() {
    return base::Fail(base::Error::Unavailable("connection refused"));
  }
};

TEST(LimiterTest, AFailingStoreLetsRequestsThroughAndLogsOnceAMinute) {
  std::ostringstream log;
  base::SetLogSink(&log);
  FakeClock clock;
  Limiter limiter(std::make_unique<BrokenStore>(), &clock, "limits");
  const Rate rate{1, 3600 * kSecond};
  // The clock stands still during the loop, so the first error is logged and the other 14 stay
  // quiet.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limiter.Take({{"k", rate}}).allowed);
    EXPECT_TRUE(limiter.BeginAttempt("k", "g", FailurePolicy{}).allowed);
    limiter.AttemptSucceeded("k", "g", FailurePolicy{});
  }
  // Three calls in each of five rounds. AttemptSucceeded returns nothing, yet its failures count
  // as well.
  EXPECT_EQ(limiter.store_errors(), 15u);
  // At 59 s the 16th error is still silent; at 60 s the 17th is logged and reports 17 - 1 = 16.
  clock.AdvanceSeconds(59);
  EXPECT_TRUE(limiter.Take({{"k", rate}}).allowed);
  clock.AdvanceSeconds(1);
  EXPECT_TRUE(limiter.Take({{"k", rate}}).allowed);
  // The sink points at a local stream, so it is reset before that stream is destroyed.
  base::SetLogSink(nullptr);

  std::string text = log.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(
      text.find("limits: counter store unavailable, letting requests through (1 since the last report): "
                "connection refused"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("(16 since the last report)"), std::string::npos) << text;
}

TEST(LimiterTest, RedisGoingAwayAndComingBack) {
  // A server of its own, because the test kills it and must not disturb one that others use.
  redis::testing::OwnServer server;
  if (!server.Start()) {
    if (redis::testing::ServicesRequired()) FAIL() << "redis-server did not start";
    GTEST_SKIP() << "no redis-server";
  }
  auto client = redis::Client::Create(*redis::ParseURL(server.url()));
  ASSERT_TRUE(client);
  FakeClock clock;
  std::ostringstream log;
  base::SetLogSink(&log);
  Limiter limiter(NewRedisStore(client->get(), "t:"), &clock, "limits");
  const Rate rate{1, 3600 * kSecond};
  EXPECT_TRUE(limiter.Take({{"k", rate}}).allowed);
  // The refusal proves that the store is counting, which gives the passes after the kill their
  // meaning.
  EXPECT_FALSE(limiter.Take({{"k", rate}}).allowed);
  server.Kill();
  // The bucket is empty for an hour, so these two pass because the store cannot be reached.
  EXPECT_TRUE(limiter.Take({{"k", rate}}).allowed);
  EXPECT_TRUE(limiter.Take({{"k", rate}}).allowed);
  EXPECT_EQ(limiter.store_errors(), 2u);
  ASSERT_TRUE(server.Start());  // empty again: the scripts are loaded anew
  // The restarted server has lost the bucket, so one take passes; the refusal after it shows that
  // counting works again through the same client.
  EXPECT_TRUE(limiter.Take({{"k", rate}}).allowed);
  EXPECT_FALSE(limiter.Take({{"k", rate}}).allowed);
  base::SetLogSink(nullptr);
  std::string text = log.str();
  // Both errors happened at the same fake instant, so the second added no line, and the recovery
  // logs nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace ratelimit
