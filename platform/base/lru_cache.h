// A bounded map that drops the least recently used entry first. It holds at
// most `capacity` entries and, when a byte capacity is given, entries whose
// costs add up to at most that many bytes: an entry costs the size of its key
// plus what Put is told its value keeps, so that a few large entries cannot
// grow the cache past its bound. Safe for concurrent use: every operation
// takes the cache's one lock briefly; values are returned by copy (use
// shared_ptr values for large entries).
#pragma once

#include <cstddef>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace base {

template <class Value>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity, std::size_t byte_capacity = std::numeric_limits<std::size_t>::max())
      : capacity_(capacity), byte_capacity_(byte_capacity) {}

  // The value under `key`, which becomes the most recently used; nullopt when absent.
  std::optional<Value> Get(std::string_view key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // Stores `value` under `key` as the most recently used, dropping the least
  // recently used entries while the cache is over either bound. `value_bytes`
  // is what the value keeps besides the key. An entry that alone is above the
  // byte capacity is not stored (and replaces nothing).
  void Put(const std::string& key, Value value, std::size_t value_bytes = 0) {
    std::size_t cost = key.size() + value_bytes;
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity_ == 0 || cost > byte_capacity_) return;
    if (auto it = index_.find(key); it != index_.end()) {
      auto entry = it->second;
      index_.erase(it);
      bytes_ -= entry->cost;
      order_.erase(entry);
    }
    while (!order_.empty() && (order_.size() >= capacity_ || bytes_ + cost > byte_capacity_)) {
      bytes_ -= order_.back().cost;
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Entry{key, std::move(value), cost});
    index_.emplace(order_.front().key, order_.begin());
    bytes_ += cost;
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
  }

  // Drops every entry.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    order_.clear();
    bytes_ = 0;
  }

  // The costs of the entries held, added up.
  std::size_t Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  struct Entry {
    std::string key;
    Value value;
    std::size_t cost;
  };
  const std::size_t capacity_;
  const std::size_t byte_capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // guarded by mutex_; most recently used first
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;  // guarded by mutex_
  std::size_t bytes_ = 0;                                                            // guarded by mutex_
};

}  // namespace base
