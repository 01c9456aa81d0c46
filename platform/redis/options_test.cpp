/*
 * Checks ParseURL through tables of URLs, comparing the fields of Options on success and the whole
 * error text on failure. The table checks print their URL, which tells the failing row from the
 * others. The has_value checks are ASSERT ones because the lines after them read the value or the
 * error, which is undefined in the wrong state; a failure there ends the test, and later rows do
 * not run. A changed error text in the parser needs the same change here.
 */
#include "redis/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace redis {
namespace {

using Network = Options::Network;

TEST(ParseURLTest, AcceptedForms) {
  struct Case {
    std::string_view url;
    Network network;
    bool tls;
    std::string_view host, port, path, username, password;
    int db;
  } cases[] = {
      {"redis://localhost:6379/0", Network::kTcp, false, "localhost", "6379", "", "", "", 0},
      {"redis://", Network::kTcp, false, "localhost", "6379", "", "", "", 0},
      {"redis://127.0.0.1", Network::kTcp, false, "127.0.0.1", "6379", "", "", "", 0},
      {"redis://:6380", Network::kTcp, false, "localhost", "6380", "", "", "", 0},
      {"redis://h:", Network::kTcp, false, "h", "6379", "", "", "", 0},
      {"redis://h/", Network::kTcp, false, "h", "6379", "", "", "", 0},
      {"redis://h/7/", Network::kTcp, false, "h", "6379", "", "", "", 7},
      {"redis://h//3", Network::kTcp, false, "h", "6379", "", "", "", 3},
      {"redis://h/+2", Network::kTcp, false, "h", "6379", "", "", "", 2},
      {"REDIS://H/1", Network::kTcp, false, "H", "6379", "", "", "", 1},
      {"redis://[::1]:7000/2", Network::kTcp, false, "::1", "7000", "", "", "", 2},
      {"redis://user:p%40ss@h:1/0", Network::kTcp, false, "h", "1", "", "user", "p@ss", 0},
      {"redis://:secret@h", Network::kTcp, false, "h", "6379", "", "", "secret", 0},
      {"redis://h/0?", Network::kTcp, false, "h", "6379", "", "", "", 0},
      {"redis://h/0#frag", Network::kTcp, false, "h", "6379", "", "", "", 0},
      {"rediss://cache.example.com:6380/4", Network::kTcp, true, "cache.example.com", "6380", "", "", "", 4},
      {"unix:///run/redis.sock", Network::kUnix, false, "localhost", "6379", "/run/redis.sock", "", "", 0},
      {"unix:///run/redis.sock?db=5&x=1", Network::kUnix, false, "localhost", "6379", "/run/redis.sock", "",
       "", 5},
      {"unix:///run/redis.sock?db=", Network::kUnix, false, "localhost", "6379", "/run/redis.sock", "", "",
       0},
      {"unix://u:pw@/s%20ock", Network::kUnix, false, "localhost", "6379", "/s ock", "u", "pw", 0},
      {"unix:relative.sock", Network::kUnix, false, "localhost", "6379", "relative.sock", "", "", 0},
      {"unix:///s?db=2#x", Network::kUnix, false, "localhost", "6379", "/s", "", "", 2},
  };
  for (const auto& c : cases) {
    auto o = ParseURL(c.url);
    // The streamed part runs only when the assertion fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(o.has_value()) << c.url << ": " << o.error().message();
    EXPECT_EQ(o->network, c.network) << c.url;
    EXPECT_EQ(o->tls, c.tls) << c.url;
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
    EXPECT_EQ(o->path, c.path) << c.url;
    EXPECT_EQ(o->username, c.username) << c.url;
    EXPECT_EQ(o->password, c.password) << c.url;
    EXPECT_EQ(o->db, c.db) << c.url;
  }
}

// Found by fuzzing: on an empty query that a fragment follows, Boost.URL's
// parameter iteration read past the end of the text. Each URL is copied into a
// block of its exact size so that AddressSanitizer sees such a read.
TEST(ParseURLTest, EmptyQueryBeforeAFragment) {
  // In all three the query is present but empty, so ParseUnix returns before it walks the
  // parameters. The last one has a path without a leading slash, "b//", which is kept whole.
  for (std::string_view url : {"unix:///s?#x", "unix:///s?#", "unix:b//?#3"}) {
    std::vector<char> exact(url.begin(), url.end());
    auto o = ParseURL(std::string_view(exact.data(), exact.size()));
    ASSERT_TRUE(o.has_value()) << url << ": " << o.error().message();
    EXPECT_EQ(o->db, 0) << url;
    // The path is set before the early return for an empty query, so it must have arrived even
    // though no parameter was read.
    EXPECT_FALSE(o->path.empty()) << url;
  }
}

TEST(ParseURLTest, RefusedWithExactErrors) {
  struct Case {
    std::string_view url;
    std::string_view error;
  } cases[] = {
      {"redis://localhost:6379/0?x=1", "redis: no options supported"},
      {"redis://h?db=1", "redis: no options supported"},
      {"redis://h/?x", "redis: no options supported"},
      {"rediss://h/0?=", "redis: no options supported"},
      {"unix://", "redis: empty unix socket path"},
      {"unix://?db=1", "redis: empty unix socket path"},
      {"unix://host", "redis: empty unix socket path"},
      {"http://localhost:6379", "redis: invalid URL scheme: http"},
      {"localhost:6379", "redis: invalid URL scheme: localhost"},
      {"", "redis: invalid URL scheme: "},
      {"//localhost", "redis: invalid URL scheme: "},
      {"redis://h/abc", "redis: invalid database number: \"abc\""},
      {"redis://h/1.5", "redis: invalid database number: \"1.5\""},
      {"redis://h/99999999999", "redis: invalid database number: \"99999999999\""},
      {"redis://h/+-1", "redis: invalid database number: \"+-1\""},
      {"unix:///s?db=x", "redis: invalid database number: \"x\""},
      {"redis://h/0/1", "redis: invalid URL path: /0/1"},
      {"redis://h:0", "redis: invalid port: 0"},
      {"redis://h:65536", "redis: invalid port: 65536"},
      // The path is checked before the query.
      {"redis://h/a/b?x=1", "redis: invalid URL path: /a/b"},
  };
  for (const auto& c : cases) {
    auto o = ParseURL(c.url);
    ASSERT_FALSE(o.has_value()) << c.url;
    EXPECT_EQ(o.error().message(), c.error) << c.url;
    // Callers can tell bad input by the code alone, so it is checked for each row along with the
    // text.
    EXPECT_EQ(o.error().code(), base::ErrorCode::kInvalidArgument) << c.url;
  }
}

// The first URL gets through Boost.URL as host "h" with path "port/0", and the check for a
// rootless path in ParseURL refuses it. A raw space and a control character are not allowed in a
// URL at all. The expected text is fixed and repeats nothing of the input, so the password cannot
// show up in it.
TEST(ParseURLTest, UnparsableURLNamesNoSecret) {
  for (std::string_view url : {"redis://user:hunter2@h:port/0", "redis://u:hunter2@h o/0",
                               "redis://u:hunter2@h/\x01", "redis://u:hunter2@h:1:2/0"}) {
    auto o = ParseURL(url);
    ASSERT_FALSE(o.has_value()) << url;
    EXPECT_EQ(o.error().message(), "redis: invalid URL") << url;
  }
}

// Covers the hand-written sentinel parser, first with URLs it accepts and then with ones it
// refuses. Host and port of Options are not compared, since they are unused when sentinels are
// set. "s2" has no port and must get 26379, and "cache/" shows that a trailing slash adds no
// database segment.
TEST(ParseURLTest, SentinelForms) {
  struct Case {
    std::string_view url;
    bool tls;
    std::vector<Endpoint> sentinels;
    std::string_view master, username, password;
    int db;
  } cases[] = {
      {"redis+sentinel://s1:26380,s2/main", false, {{"s1", "26380"}, {"s2", "26379"}}, "main", "", "", 0},
      {"redis+sentinel://:p%40ss@10.0.0.1:1,[::1]:2/m/3",
       false,
       {{"10.0.0.1", "1"}, {"::1", "2"}},
       "m",
       "",
       "p@ss",
       3},
      {"rediss+sentinel://u:pw@h/cache/", true, {{"h", "26379"}}, "cache", "u", "pw", 0},
      {"REDIS+SENTINEL://h/m?#x", false, {{"h", "26379"}}, "m", "", "", 0},
  };
  for (const auto& c : cases) {
    auto o = ParseURL(c.url);
    ASSERT_TRUE(o.has_value()) << c.url << ": " << o.error().message();
    EXPECT_EQ(o->tls, c.tls) << c.url;
    // Vector equality covers count and order as well as each host and port; order matters because
    // the sentinels are asked in it.
    EXPECT_EQ(o->sentinels, c.sentinels) << c.url;
    EXPECT_EQ(o->master_name, c.master) << c.url;
    EXPECT_EQ(o->username, c.username) << c.url;
    EXPECT_EQ(o->password, c.password) << c.url;
    EXPECT_EQ(o->db, c.db) << c.url;
  }

  // "h," splits into "h" and an empty address, so its message ends right after the colon and
  // space. "h//" has only empty segments and thus no master name. In "h/m/x" the second segment is
  // read as the database. "redis-sentinel" matches neither sentinel prefix, so it goes through
  // Boost.URL and fails on its scheme.
  struct Bad {
    std::string_view url, message;
  } bad[] = {
      {"redis+sentinel://h", "redis: sentinel URL needs a master name"},
      {"redis+sentinel://h//", "redis: sentinel URL needs a master name"},
      {"redis+sentinel://h,/m", "redis: invalid sentinel address: "},
      {"redis+sentinel://h:0/m", "redis: invalid sentinel address: h:0"},
      {"redis+sentinel://h:+1/m", "redis: invalid sentinel address: h:+1"},  // found by fuzzing
      {"redis+sentinel://[::1/m", "redis: invalid sentinel address: [::1"},
      {"redis+sentinel://h/m/x", "redis: invalid database number: \"x\""},
      {"redis+sentinel://h/m/1/2", "redis: invalid URL path: /m/1/2"},
      {"redis+sentinel://h/m?timeout=1", "redis: no options supported"},
      {"redis-sentinel://h/m", "redis: invalid URL scheme: redis-sentinel"},
  };
  for (const auto& b : bad) {
    auto o = ParseURL(b.url);
    ASSERT_FALSE(o.has_value()) << b.url;
    EXPECT_EQ(o.error().message(), b.message) << b.url;
  }
  // The password stays out of every message.
  auto o = ParseURL("redis+sentinel://:hunter2@h:x/m");
  // The port "x" is not a number, so this fails with the error that repeats the address. That
  // address is "h:x", taken after the user info was cut off at the '@'.
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace redis
