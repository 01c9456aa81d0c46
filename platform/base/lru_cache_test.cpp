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
