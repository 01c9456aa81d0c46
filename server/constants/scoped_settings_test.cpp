/*
 * Checks that a nested scope of changed settings unwinds to the enclosing scope's values, for a
 * string, a vector, a number and a setting reached through functions.
 */
#include "server/constants/scoped_settings.h"

#include <gtest/gtest.h>

#include "server/constants/constants.h"

namespace keyvane::constants {
namespace {

TEST(ScopedSettingsTest, PutsBackWhatWasThereBefore) {
  ScopedSettings outer;
  outer.Set(JWT_TYPE, "HS512");
  outer.Set(ALLOWED_ORIGINS, std::vector<std::string>{"a.example"});
  outer.Set(KeyvaneURL, SetKeyvaneURL, "https://before.example");
  // Read here instead of written as a literal, so the check holds for whatever value is in force.
  const long timeout = SMTP_TIMEOUT_SECONDS;
  {
    ScopedSettings settings;
    settings.Set(JWT_TYPE, "RS256");
    settings.Set(JWT_TYPE, "HS384");  // changed twice: the value before the first change comes back
    settings.Set(ALLOWED_ORIGINS, std::vector<std::string>{"*"});
    settings.Set(KeyvaneURL, SetKeyvaneURL, "https://during.example");
    settings.Set(SMTP_TIMEOUT_SECONDS, 1);
    EXPECT_EQ(JWT_TYPE, "HS384");
    EXPECT_EQ(ALLOWED_ORIGINS, std::vector<std::string>{"*"});
    EXPECT_EQ(KeyvaneURL(), "https://during.example");
    EXPECT_EQ(SMTP_TIMEOUT_SECONDS, 1);
  }
  // The inner scope remembered HS512, then RS256, and puts them back latest first; the opposite
  // order would end at RS256.
  EXPECT_EQ(JWT_TYPE, "HS512");
  EXPECT_EQ(ALLOWED_ORIGINS, std::vector<std::string>{"a.example"});
  EXPECT_EQ(KeyvaneURL(), "https://before.example");
  EXPECT_EQ(SMTP_TIMEOUT_SECONDS, timeout);

  ScopedSettings settings;
  settings.Set(JWT_TYPE, "none");
  // Restore empties the list, so the destructor finds nothing left to undo.
  settings.Restore();  // early, and again (harmlessly) at the end of the scope
  EXPECT_EQ(JWT_TYPE, "HS512");
}

}  // namespace
}  // namespace keyvane::constants
