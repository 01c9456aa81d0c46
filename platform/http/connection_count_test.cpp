// The connection caps and the per-client budget of buffered bytes, without sockets.
#include "http/connection_count.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace http {
namespace {

using Slot = ConnectionCount::Slot;

TEST(ConnectionCountTest, CapsInAllAndPerPeerAndUncappedPeers) {
  ConnectionCount count;
  EngineOptions o;
  o.max_connections = 5;
  o.max_connections_per_client = 2;
  o.uncapped_peer = [](std::string_view peer) { return peer == "10.0.0.1"; };
  std::vector<std::optional<Slot>> held;
  auto take = [&](const char* peer) {
    held.push_back(count.Take(o, peer));
    return held.back().has_value();
  };
  ASSERT_TRUE(take("192.0.2.1") && take("192.0.2.1"));
  EXPECT_FALSE(count.Take(o, "192.0.2.1")) << "a third from one peer";
  EXPECT_TRUE(count.Take(o, "192.0.2.2")) << "another peer; its slot goes at once";
  ASSERT_TRUE(take("10.0.0.1") && take("10.0.0.1"));
  EXPECT_FALSE(count.Pressed()->load()) << "4 of 5 is not past 80%";
  ASSERT_TRUE(take("10.0.0.1")) << "a proxy has no cap of its own";
  EXPECT_TRUE(count.Pressed()->load());
  EXPECT_FALSE(count.Take(o, "192.0.2.3")) << "past the cap of all";
  held[0].reset();  // one of the first peer's goes
  EXPECT_FALSE(count.Pressed()->load());
  EXPECT_TRUE(count.Take(o, "192.0.2.1")) << "room for the peer again";
}

// Idle waits that end at one moment past 80% claim their cut under the lock:
// only as many go as bring the count back to 80%, and a claim holds until the slot goes.
TEST(ConnectionCountTest, CutsUnderPressureAreClaimedOnceForEachExcess) {
  ConnectionCount count;
  EngineOptions o;
  o.max_connections = 10;
  std::vector<std::optional<Slot>> held;
  for (int i = 0; i < 10; ++i) held.push_back(count.Take(o, "192.0.2." + std::to_string(i)));
  int claimed = 0;
  for (auto& slot : held) claimed += slot->Claim() ? 1 : 0;
  EXPECT_EQ(claimed, 2) << "10 of 10: two go, back to 8";
  EXPECT_FALSE(count.Pressed()->load()) << "the two going count as gone";
  EXPECT_TRUE(held[0]->Claim()) << "a claim made stays made";
  held[0].reset();
  held[1].reset();
  EXPECT_FALSE(held[2]->Claim()) << "8 of 10 after the two went";
  held.push_back(count.Take(o, "192.0.2.10"));
  EXPECT_TRUE(held[2]->Claim()) << "9 of 10 again";
}

TEST(ConnectionCountTest, ABudgetSharedByTheConnectionsOfOneClient) {
  ConnectionCount count;
  EngineOptions o;
  o.max_buffered_bytes_per_client = 100;
  std::optional<Slot> a = count.Take(o, "192.0.2.1"), b = count.Take(o, "192.0.2.1"),
                      other = count.Take(o, "192.0.2.2");
  ASSERT_TRUE(a && b && other);
  EXPECT_TRUE(a->Budgeted());
  int woken = 0;
  auto wake = [&woken] { return [&woken] { ++woken; }; };
  {
    HeldBytes answer(&*a, 60);  // an answer the client has not read
    EXPECT_FALSE(b->Full());
    EXPECT_FALSE(b->Admit(50, wake)) << "60 + 50 is past the budget";
    EXPECT_TRUE(b->Admit(40, wake));
    HeldBytes body(&*b, 40, true);
    EXPECT_TRUE(a->Full());
    EXPECT_TRUE(b->Full()) << "the budget is the client's, over its connections";
    EXPECT_TRUE(count.AnyFull());
    EXPECT_FALSE(other->Full());
    EXPECT_FALSE(a->TryCharge(1)) << "an answer that finds the budget full is not kept";
    EXPECT_EQ(woken, 0);
  }
  EXPECT_EQ(woken, 1) << "the waiting connection is woken when bytes go";
  EXPECT_FALSE(a->Full());
  EXPECT_FALSE(count.AnyFull());
  // A client that holds nothing may take more than the whole budget (one large body).
  EXPECT_TRUE(a->Admit(500, wake));
  EXPECT_TRUE(a->Full());
  a->Give(500);
  EXPECT_FALSE(a->Full());
}

TEST(ConnectionCountTest, BehindAProxyBytesCountForTheClientItNames) {
  ConnectionCount count;
  EngineOptions o;
  o.max_buffered_bytes_per_client = 100;
  o.uncapped_peer = [](std::string_view) { return true; };
  o.client_of = [](const Request&) { return std::string("198.51.100.7"); };
  std::optional<Slot> p = count.Take(o, "10.0.0.1"), q = count.Take(o, "10.0.0.1");
  ASSERT_TRUE(p && q);
  EXPECT_TRUE(p->Proxied());
  p->Attach("198.51.100.7");
  q->Attach("198.51.100.8");
  HeldBytes held(&*p, 100);
  EXPECT_TRUE(p->Full());
  EXPECT_FALSE(q->Full()) << "another client behind the same proxy";
  q->Attach("198.51.100.7");
  EXPECT_TRUE(q->Full());

  o.client_of = nullptr;  // without a way to name the client, a proxy's connections have no budget
  std::optional<Slot> r = count.Take(o, "10.0.0.1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Budgeted());
}

TEST(ConnectionCountTest, FallingBackFromAHighPointIsReportedOncePerDrop) {
  ConnectionCount count;
  EngineOptions o;
  int fallen = 0;
  count.OnFallBack(3, [&fallen] { ++fallen; });
  std::vector<std::optional<Slot>> held;
  auto open = [&](int n) {
    for (int i = 0; i < n; ++i) held.push_back(count.Take(o, "192.0.2.1"));
  };
  auto close = [&](int n) {
    for (int i = 0; i < n; ++i) held.pop_back();
  };
  // Connections that come and go around a steady number are no fall.
  open(4);
  for (int i = 0; i < 10; ++i) {
    close(2);
    open(2);
  }
  EXPECT_EQ(fallen, 0);
  close(3);  // 4 -> 1
  EXPECT_EQ(fallen, 1);
  close(1);  // the high point is now the 1 of the fall: 0 is no new one
  EXPECT_EQ(fallen, 1);
  open(7);
  close(7);  // 7 -> 0: two drops of 3
  EXPECT_EQ(fallen, 3);
}

}  // namespace
}  // namespace http
