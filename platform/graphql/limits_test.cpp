// The bounds of the work one request can ask for: tokens per document,
// validation errors, field selections, root fields of a limited kind, and
// the size of the answer. Each at its limit passes and one above fails.
#include "graphql/execution.h"
#include "graphql/introspection.h"
#include "graphql/parser.h"
#include "graphql/response.h"
#include "graphql/schema.h"
#include "graphql/validation.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace graphql {
namespace {

// Dog and Human refer to each other, so that queries and fragments can nest as deep as a test
// needs. text gives answers of a chosen size, and the mutations serve the root field limits.
constexpr std::string_view kSchema = R"(
type Dog { name: String owner: Human }
type Human { name: String dogs: [Dog!]! }
type Query { dog: Dog human: Human text(size: Int!): String }
type Mutation { login: String signup: String logout: String }
)";

// gtest evaluates the streamed message only when the expectation fails, so error() is not touched
// on a schema that was built.
SchemaPtr TestSchema() {
  auto s = BuildSchema(kSchema);
  EXPECT_TRUE(s.has_value()) << s.error().front().message;
  return *s;
}

std::string Repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// Parses without a token limit, so that long queries reach validation and only its own limits are
// at work. The schema is built once and shared by the tests that call this.
std::vector<Error> Check(std::string query, const ValidationOptions& options = {}) {
  static const SchemaPtr schema = TestSchema();
  auto doc = ParseDocument(std::move(query), {.max_tokens = 0});
  EXPECT_TRUE(doc.has_value()) << doc.error().message;
  if (!doc) return {};
  return Validate(*schema, **doc, options);
}

TEST(LimitsTest, ParsingStopsAfterTheTokenLimit) {
  // "{", the names and "}" are the tokens; the end of the text is not one.
  auto at_limit = ParseDocument("{" + Repeat(" a", 14998) + " }");
  // One brace, 14998 names and one brace make exactly 15000 tokens; one name more makes 15001.
  EXPECT_TRUE(at_limit.has_value()) << at_limit.error().message;
  auto above = ParseDocument("{" + Repeat(" a", 14999) + " }");
  ASSERT_FALSE(above.has_value());
  EXPECT_EQ(above.error().message,
            "Syntax Error: Document contains more than 15000 tokens. Parsing aborted.");
  // The opening brace takes column 1 and each " a" two columns, so after 14999 names and a space
  // the closing brace, the first token over the limit, stands at 3 + 2 * 14999.
  EXPECT_EQ(above.error().locations, (std::vector<Location>{{1, 3 + 2 * 14999}}));  // the closing brace
  EXPECT_EQ(above.error().code(), kParseFailedCode);
  EXPECT_TRUE(ParseDocument("{ a b c }", {.max_tokens = 5}).has_value());
  EXPECT_FALSE(ParseDocument("{ a b c d }", {.max_tokens = 5}).has_value());
  // Zero switches the limit off: these 20002 tokens would fail under the default.
  EXPECT_TRUE(ParseDocument("{" + Repeat(" a", 20000) + " }", {.max_tokens = 0}).has_value());
}

TEST(LimitsTest, ValidationStopsAfterOneHundredErrors) {
  // Each field x0, x1, ... is unknown on Dog and yields one error, so n is the number of errors to
  // expect.
  auto unknown_fields = [](int n) {
    std::string q = "{ dog {";
    for (int i = 0; i < n; ++i) q += " x" + std::to_string(i);
    return q + " } }";
  };
  auto at_limit = Check(unknown_fields(100));
  ASSERT_EQ(at_limit.size(), 100u);
  EXPECT_EQ(at_limit.back().message, "Cannot query field \"x99\" on type \"Dog\".");
  auto above = Check(unknown_fields(101));
  // The hundred errors found are kept and the notice of the abort comes on top of them. The size
  // alone would be 101 without any limit too, which is why the last message is checked.
  ASSERT_EQ(above.size(), 101u);
  EXPECT_EQ(above[99].message, "Cannot query field \"x99\" on type \"Dog\".");
  EXPECT_EQ(above.back().message, "Too many validation errors, error limit reached. Validation aborted.");
  EXPECT_TRUE(above.back().locations.empty());
  EXPECT_EQ(above.back().code(), kValidationFailedCode);
  // Zero means no limit here as well, so all 300 errors come back.
  ValidationOptions unlimited;
  unlimited.max_errors = 0;
  EXPECT_EQ(Check(unknown_fields(300), unlimited).size(), 300u);
}

TEST(LimitsTest, FieldSelectionsAreCountedThroughFragments) {
  const std::string refused = "query is too complex: more than 2000 field selections";
  struct Case {
    std::string name;
    std::string query;
    bool passes;
  };
  // A fragment of k names, spread in two fields: 2 + 2k selections.
  auto spread_twice = [](int k) {
    return "{ a: dog { ...F } b: dog { ...F } } fragment F on Dog {" + Repeat(" name", k) + " }";
  };
  // Every level adds four fields and takes in the level below twice. D0 has 1 selection, D1 has 4
  // + 2 * 1 = 6, and D30 has 5 * 2^30 - 4, so the count has to be had without walking each spread.
  std::string doubling = "{ dog { ...D30 } } fragment D0 on Dog { name }";
  for (int i = 1; i <= 30; ++i) {
    doubling += " fragment D" + std::to_string(i) + " on Dog { owner { dogs { ...D" + std::to_string(i - 1) +
                " } } a: owner { dogs { ...D" + std::to_string(i - 1) + " } } }";
  }
  // Fragments that only spread the one below twice: level k brings in 2^k names, so a count that
  // wrapped at 2^64 would find 64 levels (or 63 spread twice) one selection and let them through.
  auto pure_doubling = [](int levels, int spreads) {
    // Spreads themselves are not counted, only the fields they bring in. With one spread of D10
    // the total is 1 for dog plus 1024 names, which is 1025; D11 gives 2049.
    std::string top = "...D" + std::to_string(levels);
    std::string q = "{ dog { " + Repeat(top + " ", spreads) + "} } fragment D0 on Dog { name }";
    for (int i = 1; i <= levels; ++i) {
      std::string below = "...D" + std::to_string(i - 1);
      q += " fragment D" + std::to_string(i) + " on Dog { " + below + " " + below + " }";
    }
    return q;
  };
  const Case cases[] = {
      {"plain, at the limit", "{ dog {" + Repeat(" name", 1999) + " } }", true},
      {"plain, one above", "{ dog {" + Repeat(" name", 2000) + " } }", false},
      {"through fragments, at the limit", spread_twice(999), true},
      {"through fragments, above", spread_twice(1000), false},
      {"inline fragments count their fields", "{ dog { ... on Dog {" + Repeat(" name", 2000) + " } } }",
       false},
      {"fragments doubling per level", doubling, false},
      {"pure doubling, 10 levels (1024 names)", pure_doubling(10, 1), true},
      {"pure doubling, 11 levels (2048 names)", pure_doubling(11, 1), false},
      {"pure doubling, 63 levels", pure_doubling(63, 1), false},
      {"pure doubling, 63 levels spread twice", pure_doubling(63, 2), false},
      {"pure doubling, 64 levels", pure_doubling(64, 1), false},
      {"pure doubling, 65 levels", pure_doubling(65, 1), false},
  };
  for (const Case& c : cases) {
    auto errors = Check(c.query);
    if (c.passes) {
      EXPECT_TRUE(errors.empty()) << c.name << ": " << errors.front().message;
      continue;
    }
    // A query over the limit yields this one error, placed at the operation and not at the field
    // that went over.
    EXPECT_EQ(errors.size(), 1u) << c.name;  // the other rules do not run
    if (errors.empty()) continue;
    EXPECT_EQ(errors[0].message, refused) << c.name;
    EXPECT_EQ(errors[0].locations, (std::vector<Location>{{1, 1}})) << c.name;
  }
  // A fragment no operation uses is held to the limit too, where it stands.
  auto unused = Check("{ dog { name } }\nfragment U on Dog {" + Repeat(" name", 2001) + " }");
  ASSERT_EQ(unused.size(), 1u);
  EXPECT_EQ(unused[0].message, refused);
  EXPECT_EQ(unused[0].locations, (std::vector<Location>{{2, 1}}));

  ValidationOptions small;
  small.max_selections = 4;
  // dog, name, owner and the inner name are four selections; human in the next query is the fifth.
  EXPECT_TRUE(Check("{ dog { name owner { name } } }", small).empty());
  EXPECT_EQ(Check("{ dog { name owner { name } } human }", small).at(0).message,
            "query is too complex: more than 4 field selections");
}

TEST(LimitsTest, TheIntrospectionQueryIsWellUnderTheSelectionLimit) {
  // A quarter of the default of 2000, so the introspection query could grow a good deal before
  // clients were refused. It must also pass the other rules against the test schema.
  ValidationOptions quarter;
  quarter.max_selections = 500;
  auto errors = Check(std::string(kIntrospectionQuery), quarter);
  EXPECT_TRUE(errors.empty()) << errors.front().message;
}

TEST(LimitsTest, LimitedRootFieldsAreCountedThroughAliasesAndFragments) {
  ValidationOptions options;
  // login and signup share one allowance of 1, while logout is not limited.
  options.root_field_limits.push_back(
      {{"login", "signup"}, 1, "only one password operation is allowed per request"});
  struct Case {
    std::string_view name;
    std::string_view query;
    Location refused_at;  // {0, 0}: passes
  };
  // Fields are counted by response key: the same key twice is one field, two aliases of login are
  // two. The location is that of the first field over the limit, at its alias if it has one. In
  // "mutation { a: login b: login }" that is the b in column 21.
  const Case cases[] = {
      {"one", "mutation { login logout }", {}},
      {"one key twice runs once", "mutation { login login }", {}},
      {"two kinds", "mutation { login signup }", {1, 18}},
      {"aliases", "mutation { a: login b: login }", {1, 21}},
      {"through a fragment", "mutation { login ...F } fragment F on Mutation { again: login }", {1, 50}},
      {"through an inline fragment", "mutation { ... on Mutation { x: signup } y: signup }", {1, 42}},
      {"one per operation", "mutation A { login } mutation B { login }", {}},
  };
  for (const Case& c : cases) {
    auto errors = Check(std::string(c.query), options);
    if (c.refused_at == Location{}) {
      EXPECT_TRUE(errors.empty()) << c.name << ": " << errors.front().message;
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0].message, "only one password operation is allowed per request") << c.name;
    EXPECT_EQ(errors[0].locations, std::vector<Location>{c.refused_at}) << c.name;
  }
  // With two allowed the pair of aliases passes, and a third field fails although it is the other
  // name of the group.
  options.root_field_limits[0].max = 2;
  EXPECT_TRUE(Check("mutation { a: login b: login }", options).empty());
  EXPECT_EQ(Check("mutation { a: login b: login c: signup }", options).size(), 1u);
}

class ResponseLimitTest : public ::testing::Test {
 protected:
  // Runs before each test, so a hint set on the service in one test does not reach the next.
  void SetUp() override {
    service_ = std::make_unique<Service>(TestSchema());
    // Answers with exactly size bytes that need no escaping, so the length of the JSON text is
    // easy to foresee.
    ASSERT_TRUE(service_->Bind("Query", "text", [](const ResolveParams& p) -> FieldResult {
      return std::string(p.args.at("size").as_int64(), 'x');
    }));
    ASSERT_TRUE(service_->Bind("Query", "human", [](const ResolveParams&) -> FieldResult {
      // Each name holds two quotes and a line feed, which take two bytes each in JSON. A limit
      // that counted unescaped text would come out three bytes short per dog and fail the exact
      // comparison below.
      boost::json::array dogs;
      for (int i = 0; i < 1000; ++i)
        dogs.push_back(boost::json::object{{"name", "dog \"" + std::to_string(i) + "\"\n"}});
      return boost::json::object{{"name", "h"}, {"dogs", std::move(dogs)}};
    }));
  }

  Response Run(std::string query, size_t max, bool concurrent = false) {
    Request request;
    request.document = *ParseDocument(std::move(query));
    request.max_response_bytes = max;
    // Runs each task at once on the calling thread: the path for spawned fields is taken, but with
    // a fixed order.
    if (concurrent) request.spawn = [](std::function<void()> task) { task(); };
    return service_->Execute(request);
  }

  // The text of the data alone, as the limit measures it. The 8 characters of {"data": are cut
  // from the front and the closing brace from the end, 9 in all.
  static std::string DataText(const Response& r) {
    Response data_only;
    data_only.data = r.data;
    std::string text = WriteResponse(data_only);  // {"data":...}
    return text.substr(8, text.size() - 9);
  }

  std::unique_ptr<Service> service_;
};

TEST_F(ResponseLimitTest, AnAnswerAtTheLimitPassesAndOneByteMoreIsRefused) {
  const std::string queries[] = {
      "{ text(size: 100000) }",
      "{ human { name dogs { name } } d: dog { name } }",
      "{ a: text(size: 5000) b: text(size: 7000) human { dogs { name } } }",
  };
  for (const std::string& query : queries) {
    for (bool concurrent : {false, true}) {
      // A limit of 0 is none, so this run gives the full answer whose size sets the two limits
      // below.
      Response full = Run(query, 0, concurrent);
      ASSERT_TRUE(full.errors.empty()) << query;
      size_t size = DataText(full).size();
      Response at_limit = Run(query, size, concurrent);
      EXPECT_TRUE(at_limit.errors.empty()) << query;
      EXPECT_EQ(DataText(at_limit), DataText(full)) << query;
      // Being too large is no failure of the request: the data becomes null as a whole and one
      // ordinary error explains it.
      Response above = Run(query, size - 1, concurrent);
      ASSERT_EQ(above.errors.size(), 1u) << query;
      EXPECT_EQ(above.errors[0].message, "response too large");
      EXPECT_EQ(above.failure, Failure::kNone);
      ASSERT_TRUE(above.data.has_value());
      EXPECT_TRUE(above.data->is_null());
    }
  }
}

TEST_F(ResponseLimitTest, TheDefaultIsEightMebibytes) {
  // The answer is 8000000 bytes of text plus 11 for the object, key and quotes, and it fits. The
  // two fields below fit one by one but come to 10000015 bytes together. That request sets no
  // limit and so runs under the default.
  EXPECT_TRUE(Run("{ text(size: 8000000) }", kDefaultMaxResponseBytes).errors.empty());
  Request request;
  request.document = *ParseDocument("{ a: text(size: 5000000) b: text(size: 5000000) }");
  Response r = service_->Execute(request);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].message, "response too large");
}

// A root field with a hint names the way out, whoever else is selected and
// under whichever alias; without one the message stays as it was.
TEST_F(ResponseLimitTest, AHintNamesTheWayOutOfItsField) {
  // The hint is given for the field's own name; the second query selects it under the alias "all"
  // and must still get it. The thousand dogs take more than 22000 bytes, far above the limit of
  // 2000.
  service_->SetTooLargeHint("human", "page with humansPage");
  for (bool concurrent : {false, true}) {
    for (const char* query :
         {"{ human { dogs { name } } }", "{ t: text(size: 10) all: human { dogs { name } } }"}) {
      Response r = Run(query, 2000, concurrent);
      ASSERT_EQ(r.errors.size(), 1u) << query;
      EXPECT_EQ(r.errors[0].message, "response too large: page with humansPage") << query;
    }
    Response plain = Run("{ a: text(size: 3000) }", 2000, concurrent);
    ASSERT_EQ(plain.errors.size(), 1u);
    EXPECT_EQ(plain.errors[0].message, "response too large");
  }
}

TEST_F(ResponseLimitTest, ConcurrentRootFieldsShareOneBudget) {
  // Each root field on a thread of its own: no one of them is too large, together they are.
  std::vector<std::thread> threads;
  // Guards threads while tasks are being added to it.
  std::mutex mutex;
  auto run = [&](std::string query) {
    Request request;
    request.document = *ParseDocument(std::move(query));
    request.spawn = [&](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(mutex);
      threads.emplace_back(std::move(task));
    };
    Response r = service_->Execute(request);
    // Execute has the answer by now, but the threads must still be joined before clear():
    // destroying a joinable std::thread ends the program.
    for (std::thread& t : threads) t.join();
    threads.clear();
    return r;
  };
  // Two fields make about 6 million bytes and pass, three make about 9 million and are refused. A
  // budget per field would let both through.
  EXPECT_TRUE(run("{ a: text(size: 3000000) b: text(size: 3000000) }").errors.empty());
  Response r = run("{ a: text(size: 3000000) b: text(size: 3000000) c: text(size: 3000000) }");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].message, "response too large");
  EXPECT_TRUE(r.data->is_null());
}

}  // namespace
}  // namespace graphql
