/*
 * Reads rates from text, works out failure waits and wraps a Store in a Limiter that keeps
 * answering when the store fails. Each Limiter call passes the clock's time to the store; a
 * decision goes back through Noted, an error goes to StoreFailed, and the checks then answer with
 * a default Decision, which allows. The two log timestamps share one mutex, while the error count
 * is atomic and can be read without it.
 */
#include "ratelimit/ratelimit.h"

#include <charconv>
#include <chrono>

#include "base/log.h"

namespace ratelimit {
namespace {

class WallClock : public Clock {
 public:
  std::int64_t NowMillis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

constexpr std::int64_t kLogIntervalMs = 60'000;

}  // namespace

const Clock& SystemClock() {
  // Built on first use and kept until the program ends, so a Limiter may hold its address.
  static const WallClock clock;
  return clock;
}

// "3/15m" gives count 3, unit 60,000 and n = 15, so a period of 900,000 ms. A bare unit as in
// "20/h" leaves n at 1.
base::Result<Rate> ParseRate(std::string_view text) {
  auto bad = [&] {
    return base::Fail(base::Error::Invalid("invalid rate \"" + std::string(text) +
                                           "\" (expected <count>/<duration>, such as 10/1m, 20/1h, 3/15m)"));
  };
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view count_text = text.substr(0, slash);
  std::string_view period_text = text.substr(slash + 1);
  Rate rate;
  auto [cp, cerr] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), rate.count);
  // The end pointer must reach the slash, or "10 /1m" would pass as 10.
  if (count_text.empty() || cerr != std::errc() || cp != count_text.data() + count_text.size() ||
      rate.count <= 0) {
    return bad();
  }
  if (period_text.empty()) return bad();
  std::int64_t unit = 0;
  switch (period_text.back()) {
    case 's': unit = 1000; break;
    case 'm': unit = 60'000; break;
    case 'h': unit = 3'600'000; break;
    default: return bad();
  }
  period_text.remove_suffix(1);
  std::int64_t n = 1;
  if (!period_text.empty()) {
    auto [pp, perr] = std::from_chars(period_text.data(), period_text.data() + period_text.size(), n);
    // The cap keeps n * unit at 3.6e12 or below, far from overflowing 64 bits.
    if (perr != std::errc() || pp != period_text.data() + period_text.size() || n <= 0 || n > 1'000'000) {
      return bad();
    }
  }
  rate.period_ms = n * unit;
  if (rate.count > rate.period_ms) return bad();  // more than one a millisecond: not a limit
  return rate;
}

std::int64_t Decision::RetryAfterSeconds() const {
  if (allowed) return 0;
  // Rounds up: 1 ms gives 1 s and 6001 ms gives 7 s, so a caller who waits that long is not early.
  return std::max<std::int64_t>(1, (retry_after_ms + 999) / 1000);
}

std::int64_t WaitAfter(std::int64_t failures, const FailurePolicy& policy) {
  if (failures < policy.free_failures) return 0;
  std::int64_t wait = policy.first_wait_ms;
  // With the default policy, 7 failures double 30 s twice to 120 s. Stopping at the maximum keeps
  // a long run from overflowing; 10 failures reach 960 s, which is cut to 900 s.
  for (std::int64_t i = policy.free_failures; i < failures && wait < policy.max_wait_ms; ++i) wait *= 2;
  return std::min(wait, policy.max_wait_ms);
}

Limiter::Limiter(std::unique_ptr<Store> store, const Clock* clock, std::string name)
    : store_(std::move(store)), clock_(clock), name_(std::move(name)) {}

void Limiter::StoreFailed(const base::Error& error) {
  std::uint64_t total = ++store_errors_;
  std::int64_t now = clock_->NowMillis();
  std::lock_guard<std::mutex> lock(log_mutex_);
  // Zero means nothing has been logged yet. Errors kept quiet here still count, and the next line
  // reports them.
  if (last_log_ms_ != 0 && now - last_log_ms_ < kLogIntervalMs) return;
  base::Log(name_ + ": counter store unavailable, letting requests through (" +
                std::to_string(total - errors_at_last_log_) + " since the last report):",
            error.message());
  last_log_ms_ = now;
  errors_at_last_log_ = total;
}

// Returns the decision unchanged. Its own timestamp keeps a store failure's line from silencing
// this one.
Decision Limiter::Noted(const Decision& d) {
  if (!d.table_full) return d;
  std::int64_t now = clock_->NowMillis();
  std::lock_guard<std::mutex> lock(log_mutex_);
  if (last_full_log_ms_ != 0 && now - last_full_log_ms_ < kLogIntervalMs) return d;
  base::Log(name_ + ": a counter table is full, refusing checks that need a new entry");
  last_full_log_ms_ = now;
  return d;
}

Decision Limiter::Take(std::span<const Bucket> buckets) {
  auto d = store_->Take(buckets, clock_->NowMillis());
  if (d) return Noted(*d);
  StoreFailed(d.error());
  return {};
}

Decision Limiter::BeginAttempt(std::string_view key, std::string_view group_key,
                               const FailurePolicy& policy) {
  auto d = store_->BeginAttempt(key, group_key, policy, clock_->NowMillis());
  if (d) return Noted(*d);
  StoreFailed(d.error());
  return {};
}

// There is no answer to give, so a store error is just counted and logged.
void Limiter::AttemptSucceeded(std::string_view key, std::string_view group_key,
                               const FailurePolicy& policy) {
  if (auto s = store_->AttemptSucceeded(key, group_key, policy, clock_->NowMillis()); !s)
    StoreFailed(s.error());
}

void Limiter::Refund(const Bucket& bucket) {
  if (auto s = store_->Refund(bucket, clock_->NowMillis()); !s) StoreFailed(s.error());
}

}  // namespace ratelimit
