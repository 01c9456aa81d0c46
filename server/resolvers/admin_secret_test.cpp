/*
 * Checks the administrator decision at both of its entrances: first with bare header values, then
 * with whole requests whose headers vary in name, case and number. The fixture sets ADMIN_SECRET
 * before each test, so the expected answers depend on that one known value.
 */
#include "server/resolvers/admin_secret.h"

#include <gtest/gtest.h>

#include "http/context.h"
#include "server/constants/constants.h"
#include "server/constants/scoped_settings.h"

namespace keyvane::resolvers {
namespace {

class SuperAdminTest : public ::testing::Test {
 protected:
  void SetUp() override { settings_.Set(constants::ADMIN_SECRET, "s3cret-admin"); }

  constants::ScopedSettings settings_;
};

TEST_F(SuperAdminTest, HeaderValue) {
  struct Case {
    // A std::string, not a C string, so the case built with length 13 keeps its trailing NUL: the
    // 12 bytes of the secret plus one more, which must be refused.
    std::string value;
    bool admin;
  } cases[] = {
      {"s3cret-admin", true},
      {"", false},
      {"s3cret-admiN", false},   // last byte
      {"S3cret-admin", false},   // first byte
      {"s3cret-admi", false},    // shorter
      {"s3cret-admin ", false},  // longer
      {"s3cret-admins3cret-admin", false},
      {std::string("s3cret-admin\0", 13), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSuperAdmin(c.value), c.admin) << c.value;
}

// Adds the headers in the order given and keeps repeated names, which the first-value cases below
// depend on.
http::Request WithHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
  http::Request r;
  r.method = "POST";
  r.target = r.path = r.raw_path = "/graphql";
  for (auto [name, value] : headers) r.headers.Add(name, value);
  return r;
}

TEST_F(SuperAdminTest, RequestHeaderNameIgnoresCaseAndTheFirstValueCounts) {
  EXPECT_FALSE(IsSuperAdmin(http::Context(WithHeaders({}), nullptr)));
  EXPECT_FALSE(IsSuperAdmin(http::Context(WithHeaders({{"x-keyvane-admin-secret", ""}}), nullptr)));
  EXPECT_TRUE(
      IsSuperAdmin(http::Context(WithHeaders({{"X-Keyvane-Admin-Secret", "s3cret-admin"}}), nullptr)));
  EXPECT_TRUE(IsSuperAdmin(http::Context(
      WithHeaders({{"x-keyvane-admin-secret", "s3cret-admin"}, {"x-keyvane-admin-secret", "wrong"}}),
      nullptr)));
  // The right secret in second place does not help: the values are not searched for a match.
  EXPECT_FALSE(IsSuperAdmin(http::Context(
      WithHeaders({{"x-keyvane-admin-secret", "wrong"}, {"x-keyvane-admin-secret", "s3cret-admin"}}),
      nullptr)));
  EXPECT_FALSE(IsSuperAdmin(http::Context(WithHeaders({{"x-admin-secret", "s3cret-admin"}}), nullptr)));
}

}  // namespace
}  // namespace keyvane::resolvers
