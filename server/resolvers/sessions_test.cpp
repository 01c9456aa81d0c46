#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/resolvers/resolver_test_support.h"

namespace keyvane::resolvers {
namespace {

constexpr std::int64_t kNow = 1'750'000'000;

class SessionsQueryTest : public testing::ResolverTest {};

// Sessions started out of order, so that neither the order of the sign-ins
// nor its reverse is newest first, and the oldest one used just now: the
// list goes by when each session began, not by its last use.
TEST_F(SessionsQueryTest, ListsTheCallersSessionsNewestFirst) {
  const db::User jane = SeedUser("jane@example.com", "");
  const std::string middle = LogIn(jane, kNow - 200);
  const std::string oldest = LogIn(jane, kNow - 300);
  const std::string newest = LogIn(jane, kNow - 100);
  LogIn(SeedUser("joe@example.com", ""), kNow - 50);  // someone else's

  auto served = Serve(WithBearer(oldest), [](const RequestContext& ctx) { return Sessions(ctx, kNow); });
  ASSERT_TRUE(served.result) << served.result.error().message();
  std::vector<std::string> ids;
  std::vector<std::int64_t> started, used;
  std::vector<bool> current;
  for (const model::Session& s : *served.result) {
    ids.push_back(s.id);
    started.push_back(s.created_at);
    used.push_back(s.last_used_at);
    current.push_back(s.current);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{SidOf(newest), SidOf(middle), SidOf(oldest)}));
  EXPECT_EQ(started, (std::vector<std::int64_t>{kNow - 100, kNow - 200, kNow - 300}));
  EXPECT_EQ(used, (std::vector<std::int64_t>{kNow - 100, kNow - 200, kNow}));
  EXPECT_EQ(current, (std::vector<bool>{false, false, true}));
}

}  // namespace
}  // namespace keyvane::resolvers
