/*
 * Table-driven checks of address sets, client selection behind proxies and IPv6 grouping. Each
 * table runs in one loop with EXPECT, so a failing row is named in the output and the later rows
 * still run. The client cases build a Request by hand and need no server or socket.
 */
#include "http/client_address.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(AddressSetTest, MembershipTable) {
  auto set = AddressSet::Parse(" 127.0.0.0/8, ::1 ,10.1.0.0/16,192.168.7.7, fd00::/8, ::ffff:172.16.0.0/108");
  ASSERT_TRUE(set) << set.error().message();
  struct {
    std::string_view address;
    bool in;
  } cases[] = {
      {"127.0.0.1", true},    {"127.255.1.2", true}, {"128.0.0.1", false}, {"::1", true},
      {"::2", false},         {"10.1.200.3", true},  {"10.2.0.1", false},  {"192.168.7.7", true},
      {"192.168.7.8", false}, {"fd12::5", true},     {"fe80::1", false},   {"::ffff:127.0.0.1", true},
      {"172.16.9.9", true},   {"172.32.0.1", false}, {"localhost", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set->Contains(c.address), c.in) << c.address;

  // These fail at different steps: a prefix above the family's 32 or 128 bits, a host name, an
  // empty prefix, a non-digit prefix, and an IPv4 address with only three parts.
  for (std::string_view bad : {"10.0.0.0/33", "::/129", "example.com", "10.0.0.0/", "10.0.0.0/x", "1.2.3"}) {
    auto refused = AddressSet::Parse(bad);
    ASSERT_FALSE(refused) << bad;
    // Each text is a single item, so the error must quote it whole.
    EXPECT_NE(refused.error().message().find(std::string(bad)), std::string::npos)
        << refused.error().message();
  }
  // Empty text is a valid set with no members, not an error; a caller with no proxies configured
  // can pass it.
  EXPECT_FALSE(AddressSet::Parse("")->Contains("127.0.0.1"));
}

TEST(ClientAddressTest, HeadersCountOnlyFromTrustedProxies) {
  auto proxies = *AddressSet::Parse("127.0.0.0/8,::1,10.0.0.0/8");
  struct {
    std::string_view peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view client;
  } cases[] = {
      // An untrusted peer is the client, whatever it says.
      {"203.0.113.9", {{"X-Forwarded-For", "198.51.100.1"}, {"X-Real-IP", "198.51.100.2"}}, "203.0.113.9"},
      {"::ffff:203.0.113.9", {}, "203.0.113.9"},
      // Through a trusted proxy.
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.1"}}, "198.51.100.1"},
      {"::1", {{"X-Real-IP", "2001:db8::7"}}, "2001:db8::7"},
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.1"}, {"X-Real-IP", "198.51.100.2"}}, "198.51.100.1"},
      // A client's made-up entry left of the one our proxy appended does not count.
      {"127.0.0.1", {{"X-Forwarded-For", "1.2.3.4, 198.51.100.1"}}, "198.51.100.1"},
      // Chains of trusted proxies are walked through, repeated fields too.
      {"127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.1, 10.0.0.2"}, {"X-Forwarded-For", "10.0.0.3"}},
       "198.51.100.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "10.0.0.2, 10.0.0.3"}}, "10.0.0.2"},
      // Ports and brackets.
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.1:4711"}}, "198.51.100.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "[2001:db8::1]:4711"}}, "2001:db8::1"},
      // Garbage ends the walk at the hop that wrote it.
      {"127.0.0.1", {{"X-Forwarded-For", "unknown"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "198.51.100.1, garbage, 10.0.0.5"}}, "10.0.0.5"},
      {"127.0.0.1", {{"X-Real-IP", "not-an-ip"}}, "127.0.0.1"},
      {"127.0.0.1", {}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    Request r;
    r.remote_address = std::string(c.peer);
    // Fields are added in table order, which matters for repeated X-Forwarded-For: the last one
    // added is read first.
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    EXPECT_EQ(ClientAddress(r, proxies), c.client)
        << c.peer << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

// The rows cover whole-byte and single-bit cuts. Prefix 127 clears just the last bit, turning ::1
// into ::, while 128 returns the text without a suffix. Prefix 0 is raised to 1, which keeps only
// the top bit of ffff and gives 8000::/1.
TEST(ClientNetworkTest, IPv6CountsByItsPrefix) {
  struct {
    std::string_view address;
    int prefix;
    std::string_view network;
  } cases[] = {
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2ff::1", 56, "2001:db8:1:200::/56"},
      {"2001:db8:1:2::1", 127, "2001:db8:1:2::/127"},
      {"2001:db8:1:2::1", 128, "2001:db8:1:2::1"},
      {"ffff:db8:1:2::1", 0, "8000::/1"},  // clamped
      {"198.51.100.7", 64, "198.51.100.7"},
      {"not-an-ip", 64, "not-an-ip"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClientNetwork(c.address, c.prefix), c.network) << c.address << "/" << c.prefix;
}

}  // namespace
}  // namespace http
