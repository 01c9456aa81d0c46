#include "base/lru_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(LruCacheTest, DropsTheLeastRecentlyUsed) {
  base::LruCache<int> cache(2);
  cache.Put("a", 1);
  cache.Put("b", 2);
  EXPECT_EQ(cache.Get("a"), 1);  // "a" is now the most recent
  cache.Put("c", 3);             // drops "b"
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  EXPECT_EQ(cache.Get("a"), 1);
  EXPECT_EQ(cache.Get("c"), 3);
  cache.Put("a", 10);  // replacing keeps the size
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Get("a"), 10);
}

TEST(LruCacheTest, KeepsWithinTheByteCapacity) {
  base::LruCache<int> cache(100, 100);
  cache.Put("a", 1, 39);  // 40 bytes with its key
  cache.Put("b", 2, 39);
  EXPECT_EQ(cache.Bytes(), 80u);
  cache.Put("c", 3, 19);  // 100 bytes in all: everything stays
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Get("a"), 1);
  cache.Put("d", 4, 0);  // one byte too many: drops "b", the least recently used
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  EXPECT_EQ(cache.Bytes(), 61u);
  cache.Put("a", 5, 9);  // a replaced entry is counted anew
  EXPECT_EQ(cache.Bytes(), 31u);
  EXPECT_EQ(cache.Get("a"), 5);
  cache.Put("e", 6, 100);  // alone above the capacity: not kept, nothing dropped
  EXPECT_EQ(cache.Get("e"), std::nullopt);
  EXPECT_EQ(cache.Size(), 3u);
  cache.Put("f", 7, 99);  // exactly the capacity: everything else goes
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.Bytes(), 100u);
}

TEST(LruCacheTest, ConcurrentUseKeepsTheBound) {
  base::LruCache<int> cache(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        cache.Put(std::to_string(t * 10000 + i % 300), i);
        cache.Get(std::to_string(i % 300));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.Size(), 100u);
}

}  // namespace
