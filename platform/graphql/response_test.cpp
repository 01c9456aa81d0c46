#include "graphql/response.h"

#include "graphql/ast.h"
#include "graphql/json_writer.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace graphql {
namespace {

TEST(ResponseTest, ErrorsComeBeforeDataAndOnlyWhenThereAreAny) {
  Response ok;
  ok.data = boost::json::parse(R"({"a":1})");
  EXPECT_EQ(WriteResponse(ok), R"({"data":{"a":1}})");

  Response partial;
  partial.data = nullptr;
  Error e;
  e.message = "boom";
  e.locations = {{2, 3}};
  e.path = boost::json::array{"a", 0, "b"};
  e.extensions["code"] = "X";
  partial.errors.push_back(e);
  EXPECT_EQ(WriteResponse(partial),
            R"({"errors":[{"message":"boom","locations":[{"line":2,"column":3}],"path":["a",0,"b"],)"
            R"("extensions":{"code":"X"}}],"data":null})");

  // A request error: no data at all.
  Response failed = FailedResponse(Failure::kOperation, {Error{"operation  not found", {}, {}, {}}});
  EXPECT_EQ(WriteResponse(failed), R"({"errors":[{"message":"operation  not found"}]})");
}

TEST(JsonWriterTest, WritesNumbersAndStringsExactly) {
  struct Case {
    boost::json::value value;
    std::string_view json;
  } cases[] = {
      {1.5, "1.5"},
      {100.0, "100"},
      {1e300, "1e+300"},
      {int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"q\"b\\s/\n\t\x01 é", R"("q\"b\\s/\n\t\u0001 é")"},
      {boost::json::object{{"z", 1}, {"a", boost::json::array{true, nullptr}}}, R"({"z":1,"a":[true,null]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonText(c.value), c.json);
}

// The response budget measures strings with JsonStringSize before writing
// them; a byte measured differently from how it is written would let an
// answer past its limit or refuse one under it.
TEST(JsonWriterTest, StringsMeasureAsTheyAreWrittenAndReadBack) {
  std::string all;
  for (int c = 0; c < 256; ++c) {
    std::string one(1, static_cast<char>(c));
    std::string written;
    AppendJsonString(written, one);
    EXPECT_EQ(JsonStringSize(one), written.size()) << "byte " << c;
    EXPECT_EQ(QuoteString(one), written) << "byte " << c;
    if (c < 0x80) all += one;
  }
  std::string written;
  AppendJsonString(written, all);
  EXPECT_EQ(boost::json::parse(written).as_string(), all);

  // Plain text is passed over eight bytes at a time: every byte at every
  // place in a longer string is written (and measured) as it is alone.
  for (int c = 0; c < 256; ++c) {
    std::string one(1, static_cast<char>(c)), alone;
    AppendJsonString(alone, one);
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = std::string(at, 'a') + one + std::string(23 - at, 'z');
      std::string got = "[";
      AppendJsonString(got, text);
      const std::string want =
          "[\"" + std::string(at, 'a') + alone.substr(1, alone.size() - 2) + std::string(23 - at, 'z') + "\"";
      ASSERT_EQ(got, want) << "byte " << c << " at " << at;
      ASSERT_EQ(JsonStringSize(text), got.size() - 1) << "byte " << c << " at " << at;
    }
  }
}

TEST(JsonWriterTest, InspectsValuesAsGraphqlJsShowsThem) {
  auto parse = [](std::string_view text) { return boost::json::parse(text); };
  struct Case {
    std::string_view json;
    std::string_view shown;
  } cases[] = {
      {R"({"a":{"b":{"c":1}}})", "{ a: { b: [Object] } }"},
      {"[1,2,3,4,5,6,7,8,9,10,11,12]", "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ... 2 more items]"},
      {"[1,2,3,4,5,6,7,8,9,10,11]", "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ... 1 more item]"},
      {"[[[1]]]", "[[[Array]]]"},
      {"[[[]]]", "[[[]]]"},
      {R"({"e":"x\"y","n":null,"t":true,"f":1.5,"o":{}})",
       R"({ e: "x\"y", n: null, t: true, f: 1.5, o: {} })"},
  };
  for (const Case& c : cases) EXPECT_EQ(InspectText(parse(c.json)), c.shown) << c.json;
}

}  // namespace
}  // namespace graphql
