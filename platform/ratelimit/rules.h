// The arithmetic of buckets and failure counters, shared by the memory store
// (which runs it directly) and mirrored line for line by the Redis scripts.
#pragma once

#include <algorithm>
#include <cstdint>

#include "ratelimit/ratelimit.h"

namespace ratelimit::rules {

// One token every `Interval(rate)` milliseconds (rounded up).
inline std::int64_t Interval(const Rate& rate) { return (rate.period_ms + rate.count - 1) / rate.count; }

struct BucketStep {
  bool allowed;
  std::int64_t retry_after_ms;  // when refused
  std::int64_t new_tat;         // when allowed: the bucket's next state
};

// `tat` is the time at which the bucket is full again (0 or past: full now).
inline BucketStep TakeOne(std::int64_t tat, const Rate& rate, std::int64_t now) {
  const std::int64_t t = Interval(rate);
  const std::int64_t next = std::max(tat, now) + t;
  const std::int64_t limit = now + t * rate.count;
  if (next > limit) return {false, next - limit, tat};
  return {true, 0, next};
}

// The bucket's state after giving one token back (at most full: `now` or less means full).
inline std::int64_t RefundOne(std::int64_t tat, const Rate& rate) { return tat - Interval(rate); }

struct FailureState {
  std::int64_t count = 0;  // failures in a row
  std::int64_t last = 0;   // time of the last one
};

struct GroupState {
  std::int64_t window_start = 0;  // start of the current window (a multiple of the window length)
  std::int64_t current = 0;       // failures in the current window
  std::int64_t previous = 0;      // failures in the window before it
  std::int64_t locked_until = 0;
};

// How long an attempt must still wait; 0 when it may run now.
inline std::int64_t FailureWait(const FailureState& f, const GroupState& g, const FailurePolicy& p,
                                std::int64_t now) {
  std::int64_t wait = g.locked_until > now ? g.locked_until - now : 0;
  if (f.count >= p.free_failures && now - f.last < p.forget_after_ms) {
    wait = std::max(wait, f.last + WaitAfter(f.count, p) - now);
  }
  return std::max<std::int64_t>(wait, 0);
}

// Moves the group's windows on to the one holding `now`.
inline void Roll(GroupState& g, const FailurePolicy& p, std::int64_t now) {
  const std::int64_t window = p.group_window_ms;
  const std::int64_t start = now - now % window;
  if (g.window_start == start) return;
  g.previous = g.window_start == start - window ? g.current : 0;
  g.current = 0;
  g.window_start = start;
}

// The failures of the last window's length: the current window's, plus the
// previous window's share of the time not yet covered by the current one.
inline double Recent(const GroupState& g, const FailurePolicy& p, std::int64_t now) {
  const double window = static_cast<double>(p.group_window_ms);
  return static_cast<double>(g.previous) * (window - static_cast<double>(now - g.window_start)) / window +
         static_cast<double>(g.current);
}

inline void CountFailure(FailureState& f, GroupState& g, const FailurePolicy& p, std::int64_t now) {
  if (now - f.last >= p.forget_after_ms) f.count = 0;
  f.count += 1;
  f.last = now;
  Roll(g, p, now);
  g.current += 1;
  if (Recent(g, p, now) > static_cast<double>(p.group_max_failures)) g.locked_until = now + p.max_wait_ms;
}

// Takes back the failure counted for an attempt that succeeded; the key's
// own run is cleared by the caller. A lock that only this attempt caused
// goes with it.
inline void UncountFailure(GroupState& g, const FailurePolicy& p, std::int64_t now) {
  Roll(g, p, now);
  if (g.current > 0) {
    g.current -= 1;
  } else if (g.previous > 0) {
    g.previous -= 1;
  }
  if (Recent(g, p, now) <= static_cast<double>(p.group_max_failures)) g.locked_until = 0;
}

// How long a group's state must be kept.
inline std::int64_t GroupLifetime(const GroupState& g, const FailurePolicy& p, std::int64_t now) {
  return std::max(2 * p.group_window_ms, g.locked_until - now);
}

}  // namespace ratelimit::rules
