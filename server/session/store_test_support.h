// Test support for the session store tests (header only): a RedisStore over a
// URL, and the output of a shell command, for reading with redis-cli what a
// store wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "redis/client.h"
#include "server/session/redis_store.h"

namespace keyvane::session {

inline std::shared_ptr<RedisStore> RedisStoreFor(const std::string& url) {
  auto options = redis::ParseURL(url);
  EXPECT_TRUE(options) << url;
  auto client = redis::Client::Create(*options);
  EXPECT_TRUE(client);
  return std::make_shared<RedisStore>(std::move(*client));
}

// What `cmd` wrote to its standard output, without the final line break.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace keyvane::session
