// Reading the hosted page's "state": standard base64 (base/codec.h), then JSON matched into
// a State the way the page's clients expect (case-insensitive member names,
// last member wins, null and unknown members harmless).
#include "server/handlers/app.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace keyvane::handlers {
namespace {

TEST(ParseStateTest, Accepts) {
  struct Case {
    std::string_view json;
    State want;
  } cases[] = {
      {R"({"keyvaneURL":"https://a.x.y","redirectURL":"https://b.x.y/p"})",
       {"https://a.x.y", "https://b.x.y/p"}},
      {R"({"KEYVANEURL":"k","RedirectUrl":"r"})", {"k", "r"}},
      {"{\"\xe2\x84\xaa"
       "eyvaneURL\":\"k\"}",
       {"k", ""}},  // U+212A KELVIN SIGN folds onto "k"
      {R"({"\u212Aeyvaneurl":"k"})", {"k", ""}},
      {R"({"keyvaneURL":"a","KeyvaneURL":"b","keyvaneURL":"c"})", {"c", ""}},  // last wins
      {R"({"keyvaneURL":"a","keyvaneURL":null})", {"a", ""}},                  // null changes nothing
      {"null", {}},
      {" {} ", {}},
      {R"({"redirectURL":"r","other":[1,{"keyvaneURL":"nested"}],"n":1e400,"b":true})", {"", "r"}},
      {R"({"keyvaneURL":"\u00e9\n\"<x>"})", {"\xc3\xa9\n\"<x>", ""}},
      {"{\"keyvaneURL\":\"a\xffz\"}", {"a\xef\xbf\xbdz", ""}},  // a stray byte becomes U+FFFD
      {R"({"keyvaneURL ":"not this one","keyvane_url":"nor this"})", {}},
  };
  for (const Case& c : cases) {
    auto got = ParseState(c.json);
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().message();
    EXPECT_EQ(got->KeyvaneURL, c.want.KeyvaneURL) << c.json;
    EXPECT_EQ(got->RedirectURL, c.want.RedirectURL) << c.json;
  }
}

TEST(ParseStateTest, Refuses) {
  for (std::string_view json : {
           "",
           "not json",
           "[]",
           R"(["keyvaneURL"])",
           R"("text")",
           "42",
           "true",
           R"({"keyvaneURL":1})",
           R"({"redirectURL":{}})",
           R"({"redirecturl":["a"]})",
           R"({"keyvaneURL":false})",
           R"({"keyvaneURL":"a"} {})",
           R"({"keyvaneURL":"a",})",
           R"({"keyvaneURL":"a"/* c */})",
       }) {
    EXPECT_FALSE(ParseState(json).has_value()) << json;
  }
}

}  // namespace
}  // namespace keyvane::handlers
