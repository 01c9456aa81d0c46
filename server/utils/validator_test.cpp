// The address syntax itself is tested with its parser (platform/mailaddr);
// these cases pin what the resolvers rely on.
#include "server/utils/validator.h"

#include <gtest/gtest.h>

namespace keyvane::utils {
namespace {

TEST(IsValidEmailTest, ExactlyOneMailbox) {
  struct Case {
    std::string_view email;
    bool valid;
  } cases[] = {
      {"jane@example.com", true},
      {"Jane Doe <jane@example.com>", true},
      {"jane@localhost", true},
      {"Team: jane@example.com;", true},
      {"", false},
      {"jane", false},
      {"jane@example.com, joe@example.com", false},
      {"Team: jane@example.com, joe@example.com;", false},
      {"Team:;", false},
      {"jane@example.com\r\nBcc: joe@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidEmail(c.email), c.valid) << c.email;
}

}  // namespace
}  // namespace keyvane::utils
