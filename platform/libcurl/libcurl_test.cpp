/*
 * Runs in one process and one order: the library must be absent from the memory map first, then
 * eight threads call Load() at once, and last the shared table is used for calls that need no
 * network.
 */
#include "libcurl/libcurl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

bool LibcurlIsMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("/libcurl.so") != std::string::npos;
}

// The library comes in with the first Load(), not with the program; every
// caller, from any thread, gets the one table, and its functions work.
TEST(LibcurlTest, LoadsOnFirstUseOnceForAllThreads) {
  // Has to come before any Load() in this process: the loader never closes the library, so the
  // mapping stays once made.
  EXPECT_FALSE(LibcurlIsMapped());
  std::vector<const libcurl::Api*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] {
      base::Result<const libcurl::Api*> api = libcurl::Load();
      // A failed load is stored as null, which the assertion on seen[0] reports before the table
      // is used.
      slot = api ? *api : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const libcurl::Api* api : seen) EXPECT_EQ(api, seen[0]);
  EXPECT_EQ(&libcurl::Loaded(), seen[0]);
  EXPECT_TRUE(LibcurlIsMapped());

  const libcurl::Api& c = libcurl::Loaded();
  CURLU* url = c.url();
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(c.url_set(url, CURLUPART_URL, "https://example.com:8443/a?b=c", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(c.url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.com");
  // The string from url_get belongs to the caller and has to be released with libcurl's own free.
  c.free(host);
  c.url_cleanup(url);
  CURL* h = c.easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(c.easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  EXPECT_STREQ(c.easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  c.easy_cleanup(h);
}

}  // namespace
