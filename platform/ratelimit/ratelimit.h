// Request limits: token buckets ("10 a minute") and failure counters with a
// growing wait ("after 5 failures, wait 30 s, doubling up to 15 minutes"),
// kept in process memory or in Redis so that several processes share them.
//
//   ratelimit::Limiter limiter(ratelimit::NewMemoryStore(100000), &ratelimit::SystemClock(), "limits");
//   ratelimit::Rate per_minute{10, 60000};
//   ratelimit::Decision d = limiter.Take({{"login:" + client, per_minute}});
//   if (!d.allowed) ... answer "try again in " << d.RetryAfterSeconds() ...
//
//   ratelimit::FailurePolicy policy;   // 5 free failures, then 30 s doubling up to 900 s
//   if (!limiter.BeginAttempt("acct:" + client, "acct", policy).allowed) ... refuse, compare nothing ...
//   if (password_matches) limiter.AttemptSucceeded("acct:" + client, "acct", policy);
//
// Buckets: a bucket of Rate{count, period} starts full with `count` tokens
// and refills evenly, one token every period/count. Take() takes one token
// from each of the buckets it is given, all or none: a refusal changes no
// bucket. The rule is the generic cell rate algorithm, so a bucket is one
// number (the time at which it will be full again) and needs no timer.
//
// Failure counters: BeginAttempt() tells whether an attempt may run now and,
// when it may, counts it as a failure straight away, so that attempts sent
// side by side cannot all slip through before the first one has failed;
// AttemptSucceeded() takes that back and clears the key's run. A key waits
// once it has `free_failures` failures in a row; its group (all keys that
// share a group key, e.g. every client of one account) is locked for
// `max_wait` when it gathers more than `group_max_failures` failures within
// `group_window`. An empty group key means the key has no group.
//
// Tables: a store keeps its keys in tables, each with its own bound, so that
// a flood of one kind of key (made-up clients) cannot push out another (the
// counts of accounts). A key belongs to the first table whose prefix starts
// it. Nothing live is ever dropped to make room: when a check needs a new
// entry in a full table, it is refused (retry_after_ms: until the table's
// first entry expires), and `table_full` says why.
//
// Time comes from a Clock, so tests use FakeClock. With the Redis store the
// time is the caller's: the processes that share one Redis should keep
// their clocks in step (NTP), as they must for tokens anyway.
//
// Failures of the store: the Limiter lets the request through (a limit is
// not worth refusing every login when Redis is down), counts it, and logs at
// most one line a minute. Every stored key carries an expiry. A refusal for
// a full table is logged at most once a minute too.
//
// Thread safety: stores and the Limiter are safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace redis {
class Client;
}  // namespace redis

namespace ratelimit {

// Milliseconds since the Unix epoch.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t NowMillis() const = 0;
};

// The system's wall clock.
const Clock& SystemClock();

// A clock that moves only when told to (tests).
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::int64_t start_millis = 1'700'000'000'000) : now_(start_millis) {}
  std::int64_t NowMillis() const override { return now_.load(); }
  void Advance(std::int64_t millis) { now_ += millis; }
  void AdvanceSeconds(std::int64_t seconds) { now_ += seconds * 1000; }

 private:
  std::atomic<std::int64_t> now_;
};

// `count` requests per `period_ms`; a burst of `count` is allowed.
struct Rate {
  std::int64_t count = 0;
  std::int64_t period_ms = 0;
};

// Reads "<count>/<duration>", the duration a whole number with a unit of
// s, m or h and an optional count of them: "10/1m", "20/h", "3/15m", "60/60s".
// Fails on anything else, and on a zero count or duration.
base::Result<Rate> ParseRate(std::string_view text);

struct Bucket {
  std::string key;
  Rate rate;
};

struct FailurePolicy {
  std::int64_t free_failures = 5;             // failures in a row that cost no wait
  std::int64_t first_wait_ms = 30'000;        // the wait after them; doubles with each further failure
  std::int64_t max_wait_ms = 900'000;         // the longest wait, and the length of a group lock
  std::int64_t forget_after_ms = 43'200'000;  // a run of failures is forgotten after this much quiet
  std::int64_t group_max_failures = 100;      // more failures than this within group_window_ms lock the group
  std::int64_t group_window_ms = 3'600'000;
};

struct Decision {
  bool allowed = true;
  std::int64_t retry_after_ms = 0;  // when refused: how long until the request would pass
  bool table_full = false;          // refused because a table had no room for a new entry

  // Whole seconds, rounded up, at least 1 when refused.
  std::int64_t RetryAfterSeconds() const;
};

// A back end that keeps the counters. Errors mean the store could not be
// used (Redis unreachable); the Limiter decides what happens then.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<Decision> Take(std::span<const Bucket> buckets, std::int64_t now_ms) = 0;
  virtual base::Result<Decision> BeginAttempt(std::string_view key, std::string_view group_key,
                                              const FailurePolicy& policy, std::int64_t now_ms) = 0;
  virtual base::Status AttemptSucceeded(std::string_view key, std::string_view group_key,
                                        const FailurePolicy& policy, std::int64_t now_ms) = 0;
  // Gives back the token that Take() took from `bucket` (an attempt that
  // turned out not to count). Never fills a bucket beyond full.
  virtual base::Status Refund(const Bucket& bucket, std::int64_t now_ms) = 0;
};

// A table of a store: the keys that start with `prefix` (the empty prefix
// takes every key no earlier table claims), at most `max_entries` of them.
// `name` names it in Redis and in log lines.
struct Table {
  std::string name;
  std::string prefix;
  std::size_t max_entries = 0;
};

// In process memory. Keys that no table claims go to an unbounded table.
std::unique_ptr<Store> NewMemoryStore(std::vector<Table> tables);
// One table of `max_entries` keys.
std::unique_ptr<Store> NewMemoryStore(std::size_t max_entries);

// In Redis, every key under `prefix`; each check is one script run
// (atomic), each key has an expiry. Each table keeps its members in a
// sorted set "<prefix>table:<name>" scored by expiry. `client` must outlive
// the store.
std::unique_ptr<Store> NewRedisStore(redis::Client* client, std::string prefix,
                                     std::vector<Table> tables = {});

// The wait that `failures` failures in a row impose (0 below free_failures).
std::int64_t WaitAfter(std::int64_t failures, const FailurePolicy& policy);

class Limiter {
 public:
  // `name` starts the log line written when the store fails.
  Limiter(std::unique_ptr<Store> store, const Clock* clock, std::string name);

  Decision Take(std::span<const Bucket> buckets);
  Decision Take(std::initializer_list<Bucket> buckets) {
    return Take(std::span<const Bucket>(buckets.begin(), buckets.size()));
  }
  Decision BeginAttempt(std::string_view key, std::string_view group_key, const FailurePolicy& policy);
  void AttemptSucceeded(std::string_view key, std::string_view group_key, const FailurePolicy& policy);
  void Refund(const Bucket& bucket);

  // Checks let through because the store failed, since start.
  std::uint64_t store_errors() const { return store_errors_.load(); }
  const Clock& clock() const { return *clock_; }

 private:
  void StoreFailed(const base::Error& error);
  Decision Noted(const Decision& d);

  std::unique_ptr<Store> store_;
  const Clock* clock_;
  std::string name_;
  std::atomic<std::uint64_t> store_errors_{0};
  std::mutex log_mutex_;
  std::int64_t last_log_ms_ = 0;          // guarded by log_mutex_
  std::uint64_t errors_at_last_log_ = 0;  // guarded by log_mutex_
  std::int64_t last_full_log_ms_ = 0;     // guarded by log_mutex_
};

}  // namespace ratelimit
