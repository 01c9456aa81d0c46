// The memory store: bounded tables of entries, each entry with its expiry.
// Expired entries leave from the front of an expiry-ordered index, so no
// operation scans a table.
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ratelimit/ratelimit.h"
#include "ratelimit/rules.h"

namespace ratelimit {
namespace {

// One shape serves three kinds of key: a bucket uses tat, an attempt key uses failures and a group
// key uses group. The iterator leads to the entry's own element in the index, so moving or erasing
// that element needs no search.
struct Entry {
  std::int64_t expires_at = 0;
  std::int64_t tat = 0;  // buckets
  rules::FailureState failures;
  rules::GroupState group;
  std::multimap<std::int64_t, const std::string*>::iterator by_expiry;
};

// Each entry has one element in by_expiry, and the two containers must change together. The key
// pointers hold because an unordered_map does not move its elements when it rehashes.
struct MemoryTable {
  Table table;
  std::unordered_map<std::string, Entry> entries;
  std::multimap<std::int64_t, const std::string*> by_expiry;  // keys point into `entries`

  void DropExpired(std::int64_t now) {
    while (!by_expiry.empty() && by_expiry.begin()->first <= now) {
      // Copied, because the string behind the pointer dies with the entry being erased.
      const std::string key = *by_expiry.begin()->second;
      by_expiry.erase(by_expiry.begin());
      entries.erase(key);
    }
  }
  // The live entry under `key`, or nullptr.
  Entry* Find(std::string_view key) {
    // Expiry is not looked at here; the store runs DropExpired before it looks anything up.
    auto it = entries.find(std::string(key));
    return it == entries.end() ? nullptr : &it->second;
  }
  bool Full() const { return entries.size() >= table.max_entries; }
  // How long until the first entry leaves (a full table).
  std::int64_t RoomIn(std::int64_t now) const {
    return by_expiry.empty() ? 1 : std::max<std::int64_t>(1, by_expiry.begin()->first - now);
  }
  // The entry under `key`, made when absent (the caller checked for room).
  Entry& Upsert(std::string_view key, std::int64_t now) {
    auto [it, made] = entries.try_emplace(std::string(key));
    // A provisional expiry: SetExpiry needs a valid by_expiry iterator to start from, and both
    // callers set the real time afterwards.
    if (made) it->second.by_expiry = by_expiry.emplace(now + 1, &it->first);
    return it->second;
  }
  void SetExpiry(Entry& e, std::int64_t expires_at) {
    // Read before the erase, which destroys the element holding this pointer.
    const std::string* key = e.by_expiry->second;
    by_expiry.erase(e.by_expiry);
    e.expires_at = expires_at;
    e.by_expiry = by_expiry.emplace(expires_at, key);
  }
  void Erase(std::string_view key) {
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return;
    by_expiry.erase(it->second.by_expiry);
    entries.erase(it);
  }
};

class MemoryStore : public Store {
 public:
  explicit MemoryStore(std::vector<Table> tables) {
    for (Table& t : tables) tables_.push_back(MemoryTable{std::move(t), {}, {}});
    // Added last, so its empty prefix catches the leftovers and tables_ is never empty. The vector
    // does not grow after this, which keeps references to its tables valid.
    tables_.push_back(MemoryTable{{"other", "", std::numeric_limits<std::size_t>::max()}, {}, {}});
  }

  // Two passes make this all or nothing: the first works out the new times and changes no entry,
  // the second writes them once no bucket has refused. The first pass goes on after a refusal so
  // that the longest wait is reported.
  base::Result<Decision> Take(std::span<const Bucket> buckets, std::int64_t now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    DropExpired(now);
    Decision refused{true, 0};
    std::vector<std::int64_t> next(buckets.size());
    std::vector<std::size_t> made(tables_.size());  // new entries each table would take
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      MemoryTable& t = TableOf(buckets[i].key);
      const Entry* e = t.Find(buckets[i].key);
      // Counts the new keys of this call as well. With a bound of 4 and 3 entries, the first new
      // key gives 3 + 1 = 4 and fits; a second gives 3 + 2 = 5 and is refused.
      if (!e && t.entries.size() + ++made[&t - tables_.data()] > t.table.max_entries) {
        refused = {false, std::max(refused.retry_after_ms, t.RoomIn(now)), true};
        continue;
      }
      rules::BucketStep step = rules::TakeOne(e ? e->tat : 0, buckets[i].rate, now);
      if (!step.allowed)
        refused = {false, std::max(refused.retry_after_ms, step.retry_after_ms), refused.table_full};
      next[i] = step.new_tat;
    }
    if (!refused.allowed) return refused;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      MemoryTable& t = TableOf(buckets[i].key);
      Entry& e = t.Upsert(buckets[i].key, now);
      e.tat = next[i];
      // Once tat has passed, the bucket is full again, just like an absent one, so the entry can
      // go.
      t.SetExpiry(e, next[i]);
    }
    return Decision{};
  }

  base::Result<Decision> BeginAttempt(std::string_view key, std::string_view group_key,
                                      const FailurePolicy& policy, std::int64_t now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    DropExpired(now);
    MemoryTable& ft = TableOf(key);
    MemoryTable* gt = group_key.empty() ? nullptr : &TableOf(group_key);
    const Entry* f = ft.Find(key);
    const Entry* g = gt ? gt->Find(group_key) : nullptr;
    std::int64_t wait = rules::FailureWait(f ? f->failures : rules::FailureState{},
                                           g ? g->group : rules::GroupState{}, policy, now);
    // Waits are checked before room, so a locked key hears of its lock and not of a full table.
    // Nothing has been counted at this point.
    if (wait > 0) return Decision{false, wait};
    const std::size_t both = gt == &ft && !f && !g ? 1 : 0;  // two new entries in one table
    if (!f && ft.entries.size() + 1 + both > ft.table.max_entries)
      return Decision{false, ft.RoomIn(now), true};
    if (gt && !g && gt->Full()) return Decision{false, gt->RoomIn(now), true};
    Entry& fe = ft.Upsert(key, now);
    rules::GroupState scratch;                               // a key without a group counts into nothing
    Entry* ge = gt ? &gt->Upsert(group_key, now) : nullptr;  // `fe` stays valid: map nodes do not move
    rules::CountFailure(fe.failures, ge ? ge->group : scratch, policy, now);
    ft.SetExpiry(fe, now + policy.forget_after_ms);
    // Comes after CountFailure, because the lifetime is worked out from the updated group.
    if (ge) gt->SetExpiry(*ge, now + rules::GroupLifetime(ge->group, policy, now));
    return Decision{};
  }

  base::Status AttemptSucceeded(std::string_view key, std::string_view group_key, const FailurePolicy& policy,
                                std::int64_t now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    DropExpired(now);
    // The key loses its whole run, but its group gives back one failure, since other keys count
    // into it too.
    TableOf(key).Erase(key);
    if (group_key.empty()) return {};
    if (Entry* g = TableOf(group_key).Find(group_key)) rules::UncountFailure(g->group, policy, now);
    return {};
  }

  base::Status Refund(const Bucket& bucket, std::int64_t now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    DropExpired(now);
    MemoryTable& t = TableOf(bucket.key);
    Entry* e = t.Find(bucket.key);
    if (!e) return {};
    e->tat = rules::RefundOne(e->tat, bucket.rate);
    // A bucket that is full again needs no entry.
    if (e->tat <= now) {
      t.Erase(bucket.key);
    } else {
      t.SetExpiry(*e, e->tat);
    }
    return {};
  }

 private:
  MemoryTable& TableOf(std::string_view key) {
    for (MemoryTable& t : tables_) {
      // The first match wins, so a table with an empty prefix hides those after it.
      if (key.starts_with(t.table.prefix)) return t;
    }
    return tables_.back();
  }
  void DropExpired(std::int64_t now) {
    for (MemoryTable& t : tables_) t.DropExpired(now);
  }

  std::mutex mutex_;
  std::vector<MemoryTable> tables_;  // guarded by mutex_; the last takes what no other claims
};

}  // namespace

std::unique_ptr<Store> NewMemoryStore(std::vector<Table> tables) {
  return std::make_unique<MemoryStore>(std::move(tables));
}

// A bound of 0 is raised to 1, as a table without room would refuse every key.
std::unique_ptr<Store> NewMemoryStore(std::size_t max_entries) {
  return NewMemoryStore(std::vector<Table>{{"all", "", std::max<std::size_t>(max_entries, 1)}});
}

}  // namespace ratelimit
