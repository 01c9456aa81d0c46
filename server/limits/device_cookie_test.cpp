/*
 * Pins down when a device cookie is accepted: DeviceOf must give back a device only for a value
 * made under the current key, for the same account and within its lifetime. One value is made up
 * front, and most of the refused cases are cut or altered copies of it. The steps after the table
 * change the secrets in place, so they run in order: each expects the cookies of the earlier key
 * to be refused.
 */
#include "server/limits/device_cookie.h"

#include <gtest/gtest.h>

#include "server/constants/constants.h"
#include "server/constants/scoped_settings.h"

namespace keyvane::limits {
namespace {

// A fixed time handed to both functions, so the age limits are tested to the second without
// waiting.
constexpr std::int64_t kNow = 1'800'000'000;

TEST(DeviceCookieTest, OnlyThisServersCookieOfThisAccountWithinAYear) {
  constants::ScopedSettings settings;
  settings.Set(constants::JWT_SECRET, "one secret");
  const std::string value = NewDeviceCookieValue("Jane@Example.com", kNow);
  ASSERT_FALSE(value.empty());
  const std::optional<std::string> device = DeviceOf(value, "jane@example.com", kNow);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->size(), 22u);
  EXPECT_NE(NewDeviceCookieValue("jane@example.com", kNow), value) << "each one its own device";
  // The last second still counts; the table below refuses the same value one second later.
  EXPECT_TRUE(DeviceOf(value, "jane@example.com", kNow + kDeviceCookieLifetimeSeconds));

  // Always yields a different character, since 'A' becomes 'B' and anything else becomes 'A'.
  auto flipped = [&](std::size_t at) {
    std::string v = value;
    v[at] = v[at] == 'A' ? 'B' : 'A';
    return v;
  };
  const std::size_t nonce_at = value.find('.') + 1;
  struct {
    std::string value;
    std::string email;
    std::int64_t now;
    const char* why;
  } refused[] = {
      {value, "john@example.com", kNow, "another account"},
      {value, "jane@example.com", kNow + kDeviceCookieLifetimeSeconds + 1, "older than a year"},
      {value, "jane@example.com", kNow - 301, "issued in the future"},
      {flipped(value.size() - 1), "jane@example.com", kNow, "MAC changed"},
      {flipped(nonce_at), "jane@example.com", kNow, "nonce changed"},
      {"1" + value, "jane@example.com", kNow, "issue time changed"},
      {value.substr(0, value.rfind('.')), "jane@example.com", kNow, "no MAC"},
      {"", "jane@example.com", kNow, "empty"},
      {"..", "jane@example.com", kNow, "dots"},
  };
  for (const auto& c : refused) EXPECT_FALSE(DeviceOf(c.value, c.email, c.now)) << c.why;

  settings.Set(constants::JWT_SECRET, "another secret");
  EXPECT_FALSE(DeviceOf(value, "jane@example.com", kNow)) << "another server's key";
  // Tokens signed with a key pair: no JWT_SECRET, the administrator's secret keys the cookie.
  settings.Set(constants::JWT_SECRET, "");
  settings.Set(constants::ADMIN_SECRET, "the admin secret");
  // The earlier value must fail under this key, while a fresh one must pass, which shows that the
  // key really changed.
  const std::string keyed_by_admin = NewDeviceCookieValue("jane@example.com", kNow);
  EXPECT_NE(keyed_by_admin, "");
  EXPECT_TRUE(DeviceOf(keyed_by_admin, "jane@example.com", kNow));
  EXPECT_FALSE(DeviceOf(value, "jane@example.com", kNow)) << "a key of another secret";
  settings.Set(constants::ADMIN_SECRET, "");
  EXPECT_EQ(NewDeviceCookieValue("jane@example.com", kNow), "") << "no key, no cookie";
  EXPECT_FALSE(DeviceOf(keyed_by_admin, "jane@example.com", kNow));
}

}  // namespace
}  // namespace keyvane::limits
