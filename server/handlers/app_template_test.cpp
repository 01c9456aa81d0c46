// The shipped page template: it parses, reads data.keyvaneURL and
// data.redirectURL, and escapes them for where they stand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/templates.h"

namespace keyvane::handlers {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;

TEST(AppTemplateTest, RendersBothAddressesEscaped) {
  http::TemplateSet templates(/*reload=*/false);
  ASSERT_TRUE(templates.Load(KEYVANE_SOURCE_DIR "/templates/*"));
  http::TemplateData state{{"keyvaneURL", "https://auth.example.com"},
                           {"redirectURL", "https://app.example.com/\"><script>alert(1)</script>"}};
  http::TemplateData page;
  page.sections["data"] = {state};
  auto html = templates.Render("app.tmpl", page);
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_THAT(*html, HasSubstr("data-keyvane-url=\"https://auth.example.com\""));
  EXPECT_THAT(*html, HasSubstr("<script src=\"/app/build/bundle.js\"></script>"));
  EXPECT_THAT(*html, Not(HasSubstr("<script>alert(1)")));
  EXPECT_THAT(*html, Not(HasSubstr("\"><script>")));
}

}  // namespace
}  // namespace keyvane::handlers
