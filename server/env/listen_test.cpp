/*
 * Checks the URL rewriting against a table of inputs and the port file against a real directory
 * under the system's temporary path.
 */
#include "server/env/listen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace keyvane::env {
namespace {

TEST(WithBoundPortTest, ReplacesOnlyAnExplicitPortZero) {
  struct Case {
    std::string_view url;
    std::string_view want;
  } cases[] = {
      {"http://127.0.0.1:0", "http://127.0.0.1:8123"},
      {"http://127.0.0.1:0/", "http://127.0.0.1:8123/"},
      {"https://auth.example.com:0/base?x=:0#:0", "https://auth.example.com:8123/base?x=:0#:0"},
      {"http://[::1]:0", "http://[::1]:8123"},
      {"http://u:0@h:0", "http://u:0@h:8123"},
      // Anything else stays as written.
      {"http://[::0]", "http://[::0]"},
      {"http://127.0.0.1:80", "http://127.0.0.1:80"},
      {"http://127.0.0.1:10", "http://127.0.0.1:10"},
      {"http://127.0.0.1:00", "http://127.0.0.1:00"},
      {"http://host/path:0", "http://host/path:0"},
      {"https://auth.example.com", "https://auth.example.com"},
      {"host:0", "host:0"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WithBoundPort(c.url, 8123), c.want) << c.url;
}

TEST(WritePortFileTest, WritesTheNumberAndReplacesAnOldFile) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kv-port-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / "port";
  // The old content must vanish entirely, which shows that an existing file is replaced.
  std::ofstream(file) << "stale";
  ASSERT_TRUE(WritePortFile(file.string(), 40123));
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str(), "40123\n");
  // Nothing but the file itself is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()),
            1);

  // A missing parent directory makes the very first open fail; the error must still name the
  // target path.
  base::Status missing = WritePortFile((dir / "no-such-dir" / "port").string(), 1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no-such-dir/port"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace keyvane::env
