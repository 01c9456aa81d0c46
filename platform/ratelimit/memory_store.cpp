// The memory store: one bounded table of entries, each with its expiry.
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ratelimit/ratelimit.h"
#include "ratelimit/rules.h"

namespace ratelimit {
namespace {

struct Entry {
  std::int64_t expires_at = 0;
  std::int64_t tat = 0;  // buckets
  rules::FailureState failures;
  rules::GroupState group;
};

class MemoryStore : public Store {
 public:
  explicit MemoryStore(std::size_t max_entries) : max_entries_(std::max<std::size_t>(max_entries, 2)) {}

  base::Result<Decision> Take(std::span<const Bucket> buckets, std::int64_t now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Decision refused{true, 0};
    std::vector<std::int64_t> next(buckets.size());
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      const Entry* e = Find(buckets[i].key, now);
      rules::BucketStep step = rules::TakeOne(e ? e->tat : 0, buckets[i].rate, now);
      if (!step.allowed) refused = {false, std::max(refused.retry_after_ms, step.retry_after_ms)};
      next[i] = step.new_tat;
    }
    if (!refused.allowed) return refused;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      Entry& e = Upsert(buckets[i].key, now);
      e.tat = next[i];
      e.expires_at = next[i];
    }
    return Decision{};
  }

  base::Result<Decision> BeginAttempt(std::string_view key, std::string_view group_key,
                                      const FailurePolicy& policy, std::int64_t now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* f = Find(key, now);
    const Entry* g = Find(group_key, now);
    std::int64_t wait = rules::FailureWait(f ? f->failures : rules::FailureState{},
                                           g ? g->group : rules::GroupState{}, policy, now);
    if (wait > 0) return Decision{false, wait};
    Entry& fe = Upsert(key, now);
    Entry& ge = Upsert(group_key, now);  // `fe` stays valid: list nodes do not move
    rules::CountFailure(fe.failures, ge.group, policy, now);
    fe.expires_at = now + policy.forget_after_ms;
    ge.expires_at = now + rules::GroupLifetime(ge.group, policy, now);
    return Decision{};
  }

  base::Status AttemptSucceeded(std::string_view key, std::string_view group_key, const FailurePolicy& policy,
                                std::int64_t now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = index_.find(std::string(key)); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    if (Find(group_key, now)) {
      Entry& g = Upsert(group_key, now);
      rules::UncountFailure(g.group, policy, now);
    }
    return {};
  }

 private:
  using Node = std::pair<std::string, Entry>;

  // The live entry under `key`, which becomes the most recently used, or
  // nullptr; an expired one is dropped.
  const Entry* Find(std::string_view key, std::int64_t now) {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return nullptr;
    if (it->second->second.expires_at <= now) {
      order_.erase(it->second);
      index_.erase(it);
      return nullptr;
    }
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // The entry under `key`, made fresh when absent or expired; it becomes the
  // most recently used. The least recently used goes when the table is full.
  Entry& Upsert(std::string_view key, std::int64_t now) {
    std::string k(key);
    if (auto it = index_.find(k); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      if (it->second->second.expires_at <= now) it->second->second = Entry{};
      return it->second->second;
    }
    if (order_.size() >= max_entries_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(k, Entry{});
    index_.emplace(std::move(k), order_.begin());
    return order_.front().second;
  }

  const std::size_t max_entries_;
  std::mutex mutex_;
  std::list<Node> order_;  // guarded by mutex_; most recently used first
  std::unordered_map<std::string, std::list<Node>::iterator> index_;  // guarded by mutex_
};

}  // namespace

std::unique_ptr<Store> NewMemoryStore(std::size_t max_entries) {
  return std::make_unique<MemoryStore>(max_entries);
}

}  // namespace ratelimit
