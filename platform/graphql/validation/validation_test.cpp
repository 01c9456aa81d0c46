/*
 * Feeds GraphQL documents to the parser and then to Validate, and compares the returned errors
 * with expected messages, locations and codes. The documents share one schema, built once for the
 * suite, so a result depends on the query text and the options alone. One table holds documents
 * that break a rule and must give a single error, another holds documents that must give none. The
 * remaining tests cover documents that give several errors at once, and generated ones whose size
 * or shape would overwhelm a naive check.
 */
#include "graphql/validation.h"

#include "graphql/parser.h"
#include "graphql/schema.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace graphql {
namespace {

// The shape of these types is what makes the cases below work. Dog and Cat implement Pet, but no
// object type implements Resource, so Pet and Resource have no object type in common. Their volume
// fields differ, Int against Float, to provoke a merge conflict between exclusive parents. There
// is no Mutation type, so mutations are unsupported. Args.optional has a default where
// Args.required has none, which decides whether a nullable variable fits. Changing a type can
// alter the "Did you mean" texts too.
constexpr std::string_view kSchema = R"(
interface Being { name(surname: Boolean): String }
interface Pet implements Being { name(surname: Boolean): String nickname: String }
interface Resource implements Being { name(surname: Boolean): String url: String }
enum Command { SIT HEEL DOWN }
type Dog implements Pet & Being {
  name(surname: Boolean): String
  nickname: String
  volume: Int
  knows(command: Command!): Boolean!
  trained(elsewhere: Boolean): Boolean!
  owner: Human
}
type Human implements Being { name(surname: Boolean): String pets: [Pet!]! }
type Cat implements Pet & Being { name(surname: Boolean): String nickname: String volume: Float }
union CatOrDog = Cat | Dog
union DogOrHuman = Dog | Human
input Filter { name: String! owner: String = "me" tags: [String!] nested: Filter }
input PetBy @oneOf { id: ID name: String filter: Filter }
type Args {
  two(x: Int!, y: Int!): Int!
  flag(on: Boolean): Boolean
  required(on: Boolean!): Boolean!
  optional(on: Boolean! = false): Boolean!
  flags(list: [Boolean]!): [Boolean]
  filter(f: Filter): String
  id(id: ID): ID
  command(c: Command): Command
  pet(by: PetBy!): Pet
  pets(by: [PetBy!]): [Pet]
}
type Query { dog: Dog human: Human pet: Pet catOrDog: CatOrDog args: Args being: Being }
type Subscription { message: String other: String }
directive @again repeatable on FIELD
directive @once on FIELD | QUERY
)";

class ValidationTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. A schema that fails to build is reported with
  // its first error message, and the fatal assertion returns before the missing value is read.
  static void SetUpTestSuite() {
    auto s = BuildSchema(kSchema);
    ASSERT_TRUE(s.has_value()) << s.error().front().message;
    schema_ = new SchemaPtr(*s);
  }
  static void TearDownTestSuite() { delete schema_; }

  // Parses the query and returns what validation reports. A query that does not parse is recorded
  // as a test failure and gives an empty list, so a caller that expects no errors still fails.
  // Tests with oversized documents pass their own options.
  std::vector<Error> Check(std::string query, const ValidationOptions& options = {}) {
    auto doc = ParseDocument(std::move(query), {.max_tokens = 0});  // validation alone
    EXPECT_TRUE(doc.has_value()) << doc.error().message;
    // EXPECT_TRUE lets the function run on after a failure, so this return keeps the code from
    // dereferencing a document that is not there.
    if (!doc) return {};
    return Validate(**schema_, **doc, options);
  }

  // Shared by the tests of this suite, which only read it. It is allocated in SetUpTestSuite and
  // deleted in TearDownTestSuite.
  static SchemaPtr* schema_;
};
SchemaPtr* ValidationTest::schema_ = nullptr;

// A row of the table of broken documents. Each row should break one rule only, since a second
// error, even a justified one, fails the count.
struct Invalid {
  // A label for failure output; it is not compared with anything Validate returns.
  std::string_view rule;
  std::string_view query;
  // The full expected text, compared exactly. An empty message turns the row round: the document
  // must then be valid, and locations is not looked at.
  std::string_view message;
  // Line and column pairs, counted from 1: in "{ dog { meows } }" the unknown field is at {1, 9}.
  // The order matters because the vectors are compared whole. An undefined variable, for instance,
  // lists its use at {1, 65} before the operation at {1, 1}.
  std::vector<Location> locations;
};

// One document breaking one rule, with the one error it must give.
const Invalid kInvalid[] = {
    {"executable definitions",
     "{ dog { name } }\ntype Extra { a: Int }",
     "The \"Extra\" definition is not executable.",
     {{2, 1}}},
    {"operation name uniqueness",
     "query A { dog { name } }\nsubscription A { message }",
     "There can be only one operation named \"A\".",
     {{1, 7}, {2, 14}}},
    {"lone anonymous operation",
     "{ dog { name } }\nquery B { dog { name } }",
     "This anonymous operation must be the only defined operation.",
     {{1, 1}}},
    {"subscription single root field",
     "subscription S { message other }",
     "Subscription \"S\" must select only one top level field.",
     {{1, 26}}},
    {"subscription introspection field",
     "subscription { __typename }",
     "Anonymous Subscription must not select an introspection top level field.",
     {{1, 16}}},
    {"field selections",
     "{ dog { meows } }",
     "Cannot query field \"meows\" on type \"Dog\". Did you mean \"knows\"?",
     {{1, 9}}},
    {"field selections on unions",
     "{ catOrDog { name } }",
     "Cannot query field \"name\" on type \"CatOrDog\". Did you mean to use an inline fragment on \"Being\", "
     "\"Pet\", \"Cat\", or \"Dog\"?",
     {{1, 14}}},
    {"merging: different fields",
     "{ dog { name: nickname name } }",
     "Fields \"name\" conflict because \"nickname\" and \"name\" are different fields. Use different aliases "
     "on the "
     "fields to fetch both if this was intentional.",
     {{1, 9}, {1, 24}}},
    {"merging: different arguments",
     "{ dog { knows(command: SIT) knows(command: HEEL) } }",
     "Fields \"knows\" conflict because they have differing arguments. Use different aliases on the fields "
     "to fetch "
     "both if this was intentional.",
     {{1, 9}, {1, 29}}},
    {"merging: differing shapes across exclusive parents",
     "{ pet { ... on Dog { volume } ... on Cat { volume } } }",
     "Fields \"volume\" conflict because they return conflicting types \"Int\" and \"Float\". Use different "
     "aliases on "
     "the fields to fetch both if this was intentional.",
     {{1, 22}, {1, 44}}},
    {"merging: conflicting subfields through a fragment",
     "{ dog { owner { name } ...F } } fragment F on Dog { owner { name: pets { name } } }",
     "Fields \"owner\" conflict because subfields \"name\" conflict because \"name\" and \"pets\" are "
     "different fields. "
     "Use different aliases on the fields to fetch both if this was intentional.",
     {{1, 9}, {1, 17}, {1, 53}, {1, 61}}},
    {"leaf field selections: selection on a scalar",
     "{ dog { volume { x } } }",
     "Field \"volume\" must not have a selection since type \"Int\" has no subfields.",
     {{1, 16}}},
    {"leaf field selections: missing selection",
     "{ human }",
     "Field \"human\" of type \"Human\" must have a selection of subfields. Did you mean \"human { ... }\"?",
     {{1, 3}}},
    {"argument names",
     "{ dog { knows(command: SIT, loudly: true) } }",
     "Unknown argument \"loudly\" on field \"Dog.knows\".",
     {{1, 29}}},
    {"argument names on directives",
     "{ dog { name @skip(if: true, unless: true) } }",
     "Unknown argument \"unless\" on directive \"@skip\".",
     {{1, 30}}},
    {"argument uniqueness",
     "{ args { flag(on: true, on: false) } }",
     "There can be only one argument named \"on\".",
     {{1, 15}, {1, 25}}},
    {"required arguments: missing",
     "{ args { two(x: 1) } }",
     "Field \"two\" argument \"y\" of type \"Int!\" is required, but it was not provided.",
     {{1, 10}}},
    {"required arguments: null",
     "{ args { required(on: null) } }",
     "Expected value of type \"Boolean!\", found null.",
     {{1, 23}}},
    {"fragment name uniqueness",
     "{ dog { ...F } } fragment F on Dog { name } fragment F on Dog { nickname }",
     "There can be only one fragment named \"F\".",
     {{1, 27}, {1, 54}}},
    {"fragment spread type existence",
     "{ dog { ... on Wolf { name } } }",
     "Unknown type \"Wolf\".",
     {{1, 16}}},
    {"fragments on composite types",
     "{ dog { ...F } } fragment F on Int { x }",
     "Fragment \"F\" cannot condition on non composite type \"Int\".",
     {{1, 32}}},
    {"fragments must be used",
     "{ dog { name } } fragment Unused on Dog { name }",
     "Fragment \"Unused\" is never used.",
     {{1, 18}}},
    {"fragment spread target defined", "{ dog { ...Missing } }", "Unknown fragment \"Missing\".", {{1, 12}}},
    {"fragment spreads must not form cycles",
     "{ dog { ...A } } fragment A on Dog { ...B } fragment B on Dog { owner { pets { ...C } } } fragment C "
     "on Dog { ...A }",
     "Cannot spread fragment \"A\" within itself via \"B\", \"C\".",
     {{1, 38}, {1, 80}, {1, 111}}},
    {"fragment spread is possible: object in object",
     "{ dog { ... on Cat { volume } } }",
     "Fragment cannot be spread here as objects of type \"Dog\" can never be of type \"Cat\".",
     {{1, 9}}},
    {"fragment spread is possible: abstract in abstract",
     "{ pet { ...H } } fragment H on DogOrHuman { __typename }",
     "",
     {}},
    {"fragment spread is possible: disjoint abstract types",
     "{ pet { ... on Resource { url } } }",
     "Fragment cannot be spread here as objects of type \"Pet\" can never be of type \"Resource\".",
     {{1, 9}}},
    {"values of correct type: string for int",
     "{ args { two(x: \"1\", y: 2) } }",
     "Int cannot represent non-integer value: \"1\"",
     {{1, 17}}},
    {"values of correct type: int range",
     "{ args { two(x: 2147483648, y: 2) } }",
     "Int cannot represent non 32-bit signed integer value: 2147483648",
     {{1, 17}}},
    {"values of correct type: enum value",
     "{ dog { knows(command: JUMP) } }",
     "Value \"JUMP\" does not exist in \"Command\" enum.",
     {{1, 24}}},
    {"values of correct type: string for enum",
     "{ dog { knows(command: \"SIT\") } }",
     "Enum \"Command\" cannot represent non-enum value: \"SIT\". Did you mean the enum value \"SIT\"?",
     {{1, 24}}},
    {"values of correct type: float for id",
     "{ args { id(id: 1.5) } }",
     "ID cannot represent a non-string and non-integer value: 1.5",
     {{1, 17}}},
    {"values of correct type: null list item",
     "{ args { filter(f: {name: \"a\", tags: [\"x\", null]}) } }",
     "Expected value of type \"String!\", found null.",
     {{1, 44}}},
    {"values of correct type: scalar for input object",
     "{ args { filter(f: 5) } }",
     "Expected value of type \"Filter\", found 5.",
     {{1, 20}}},
    {"input object field names",
     "{ args { filter(f: {name: \"a\", colour: 1}) } }",
     "Field \"colour\" is not defined by type \"Filter\".",
     {{1, 32}}},
    {"input object field uniqueness",
     "{ args { filter(f: {name: \"a\", name: \"b\"}) } }",
     "There can be only one input field named \"name\".",
     {{1, 21}, {1, 32}}},
    {"input object required fields",
     "{ args { filter(f: {nested: {owner: \"x\"}, name: \"a\"}) } }",
     "Field \"Filter.name\" of required type \"String!\" was not provided.",
     {{1, 29}}},
    {"directives are defined", "{ dog { name @shout } }", "Unknown directive \"@shout\".", {{1, 14}}},
    {"directives in valid locations",
     "query Q @skip(if: true) { dog { name } }",
     "Directive \"@skip\" may not be used on QUERY.",
     {{1, 9}}},
    {"directives unique per location",
     "{ dog { name @once @once } }",
     "The directive \"@once\" can only be used once at this location.",
     {{1, 14}, {1, 20}}},
    {"variable uniqueness",
     "query Q($a: Int!, $a: Int!) { args { two(x: $a, y: 1) } }",
     "There can be only one variable named \"$a\".",
     {{1, 10}, {1, 20}}},
    {"variables of unknown type",
     "query Q($d: Wolf) { dog { trained(elsewhere: $d) } }",
     "Unknown type \"Wolf\".",
     {{1, 13}}},
    {"all variable uses defined (through a fragment)",
     "query Q { dog { ...F } } fragment F on Dog { trained(elsewhere: $e) }",
     "Variable \"$e\" is not defined by operation \"Q\".",
     {{1, 65}, {1, 1}}},
    {"all variables used",
     "query Q($unused: Int) { dog { name } }",
     "Variable \"$unused\" is never used in operation \"Q\".",
     {{1, 9}}},
    {"all variable usages allowed: nullable into non-null",
     "query Q($on: Boolean) { args { required(on: $on) } }",
     "Variable \"$on\" of type \"Boolean\" used in position expecting type \"Boolean!\".",
     {{1, 9}, {1, 45}}},
    {"all variable usages allowed: list into scalar",
     "query Q($l: [Int]) { args { two(x: $l, y: 1) } }",
     "Variable \"$l\" of type \"[Int]\" used in position expecting type \"Int!\".",
     {{1, 9}, {1, 36}}},
    {"all variable usages allowed: wrong type",
     "query Q($n: Int) { args { flag(on: $n) } }",
     "Variable \"$n\" of type \"Int\" used in position expecting type \"Boolean\".",
     {{1, 9}, {1, 36}}},
    {"mutation without a mutation type",
     "mutation { x }",
     "The mutation operation is not supported by the schema.",
     {{1, 1}}},
    {"subscription root with @skip",
     "subscription { message @skip(if: false) }",
     "Anonymous Subscription must not use `@skip` or `@include` directives in the top level selection.",
     {{1, 24}}},
    {"subscription root with @include through a fragment",
     "subscription S { ...F } fragment F on Subscription { message @include(if: true) }",
     "Subscription \"S\" must not use `@skip` or `@include` directives in the top level selection.",
     {{1, 62}}},
    {"oneOf: no field",
     "{ args { pet(by: {}) { name } } }",
     "OneOf Input Object \"PetBy\" must specify exactly one key.",
     {{1, 18}}},
    {"oneOf: two fields",
     "{ args { pet(by: {id: 1, name: \"x\"}) { name } } }",
     "OneOf Input Object \"PetBy\" must specify exactly one key.",
     {{1, 18}}},
    {"oneOf: null",
     "{ args { pet(by: {id: null}) { name } } }",
     "Field \"PetBy.id\" must be non-null.",
     {{1, 18}}},
    {"oneOf: nullable variable",
     "query Q($n: String) { args { pets(by: [{name: $n}]) { name } } }",
     "Variable \"$n\" is of type \"String\" but must be non-nullable to be used for OneOf Input Object "
     "\"PetBy\".",
     {{1, 9}, {1, 47}}},
};

TEST_F(ValidationTest, EachRuleRefusesItsCase) {
  for (const Invalid& c : kInvalid) {
    std::vector<Error> errors = Check(std::string(c.query));
    // This is the row that spreads a fragment on DogOrHuman inside Pet. Both can be a Dog, so the
    // spread is possible and no error may appear.
    if (c.message.empty()) {
      EXPECT_TRUE(errors.empty()) << c.rule << ": " << (errors.empty() ? "" : errors[0].message);
      continue;
    }
    // Gathers the messages so that a wrong count shows what was reported, not just how many.
    std::string all;
    for (const Error& e : errors) all += "\n  " + e.message;
    // Fatal, because errors[0] below needs an element. A row with the wrong count therefore ends
    // the test, and the rows after it are not run.
    ASSERT_EQ(errors.size(), 1u) << c.rule << ":" << all;
    EXPECT_EQ(errors[0].message, c.message) << c.rule;
    EXPECT_EQ(errors[0].locations, c.locations) << c.rule;
    EXPECT_EQ(errors[0].code(), kValidationFailedCode) << c.rule;
  }
}

// Documents that touch the same rules and are valid.
const std::string_view kValid[] = {
    "{ dog { name nickname } }",
    "query A { dog { name } } query B { human { name } } subscription M { message }",
    "subscription S { message ... on Subscription { message } }",
    "query Q($n: String!, $f: Filter!) { args { a: pet(by: {name: $n}) { name } b: pet(by: {filter: $f}) { "
    "name } } }",
    "query Q($n: String = \"Rex\") { args { pets(by: [{name: $n}, {id: 4}]) { name } } }",
    "\"Finds a dog.\" query Q(\"Whose.\" $n: Boolean) { dog { ...F n: name(surname: $n) } }"
    " \"\"\"Its name.\"\"\" fragment F on Dog { name }",
    "{ catOrDog { __typename ... on Dog { name } ... on Cat { name } } }",
    "{ dog { name name n: name(surname: true) n: name(surname: true) } }",
    "{ pet { ... on Dog { volume: nickname } ... on Cat { volume: nickname } } }",
    "{ pet { ... on Dog { name } ... on Cat { name: nickname } } }",
    "{ dog { knows(command: SIT) knows(command: SIT) } }",
    "query Q($c: Command!) { dog { knows(command: $c) a: knows(command: $c) } }",
    "{ args { two(y: 2, x: 1) optional flags(list: true) } }",
    "{ args { filter(f: {name: \"a\", tags: \"one\", nested: {name: \"b\"}}) id(id: 4) } }",
    "{ args { filter(f: {name: \"a\", owner: null}) } }",
    "query Q($on: Boolean = true) { args { required(on: $on) } }",
    "query Q($on: Boolean) { args { optional(on: $on) } }",
    "query Q($b: Boolean!) { args { flags(list: [$b, null]) } }",
    "query Q($f: Filter = {name: \"x\"}) { args { filter(f: $f) } }",
    "{ dog { ...F } } fragment F on Dog { ...G } fragment G on Being { name }",
    "{ being { ... on Pet { nickname } ... on Resource { url } } }",
    "{ pet { ...on Being { name } } }",
    "{ dog { name @again @again @once } }",
    "query Q($e: Boolean) @once { dog { ...F } } fragment F on Dog { trained(elsewhere: $e) }",
    "{ __schema { types { name } } __type(name: \"Dog\") { fields(includeDeprecated: true) { name } } }",
};

// Many of these documents are near misses of the invalid ones. For example, a nullable $on is
// accepted by optional(on: Boolean! = false), because the argument has a default, while the same
// variable is refused by required(on: Boolean!). Likewise flags(list: true) passes, as a single
// value may stand for a list of one.
TEST_F(ValidationTest, ValidDocumentsPass) {
  for (std::string_view query : kValid) {
    std::vector<Error> errors = Check(std::string(query));
    EXPECT_TRUE(errors.empty()) << query << ": " << (errors.empty() ? "" : errors[0].message);
  }
}

// Dog exists, so unlike the unknown type Wolf in the table it still takes part in the later
// comparison with the argument's type. The first error comes from the walk over the variable
// definitions, the second from the pass over variable usages after the walk, which fixes their
// order here.
TEST_F(ValidationTest, AVariableOfAnOutputTypeIsReportedAndDoesNotFitItsPosition) {
  auto errors = Check("query Q($d: Dog) { dog { trained(elsewhere: $d) } }");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "Variable \"$d\" cannot be non-input type \"Dog\".");
  EXPECT_EQ(errors[0].locations, (std::vector<Location>{{1, 13}}));
  EXPECT_EQ(errors[1].message,
            "Variable \"$d\" of type \"Dog\" used in position expecting type \"Boolean\".");
}

TEST_F(ValidationTest, AFragmentReachedOnlyFromAnUnusedOneIsUnusedToo) {
  // No operation reaches "Inner": "Unused", which spreads it, is unused itself.
  // A cycle of fragments that no operation reaches is unused throughout.
  auto errors = Check("{ dog { name } } fragment Unused on Dog { ...Inner } fragment Inner on Dog { name }");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "Fragment \"Unused\" is never used.");
  EXPECT_EQ(errors[1].message, "Fragment \"Inner\" is never used.");
  // Column 54 is where the keyword "fragment" of the second definition starts, not where its name
  // stands. The unused fragments are reported in document order.
  EXPECT_EQ(errors[1].locations, (std::vector<Location>{{1, 54}}));
  errors = Check(
      "{ dog { ...A } } fragment A on Dog { name } fragment B on Dog { ...C } fragment C on Dog { ...B }");
  std::vector<std::string> messages;
  for (const auto& e : errors) messages.push_back(e.message);
  // Sorted so that the result does not depend on whether the cycle rule or the unused rule runs
  // first. A is reached from the operation and is not listed; B and C give one cycle error between
  // them and one unused error each.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Cannot spread fragment \"B\" within itself via \"C\".",
                                      "Fragment \"B\" is never used.", "Fragment \"C\" is never used."}));
}

// The last line of the document shows the definitions working together. Extra and @local exist
// only in this document, yet neither is called unknown. What remains is that $e is never used and
// that @local lacks its argument "need".
TEST_F(ValidationTest, TypeSystemDefinitionsAreRefusedAndTheirPartsStillChecked) {
  // Their directives and type names are checked as graphql-js checks them, and
  // what the document defines counts as known to the operations beside it.
  auto errors = Check(
      "extend schema @nope { mutation: Missing }\n"
      "type Extra @skip(if: true) { a(x: Int @include): Strin }\n"
      "directive @local(need: Int!) on FIELD\n"
      "query Q($e: Extra) { dog { name @local } }");
  std::vector<std::string> messages;
  for (const auto& e : errors) messages.push_back(e.message);
  // The messages come from rules that run before, during and after the walk, so they are compared
  // in sorted order.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "Directive \"@include\" argument \"if\" of type \"Boolean!\" is required, but it was "
                "not provided.",
                "Directive \"@include\" may not be used on ARGUMENT_DEFINITION.",
                "Directive \"@local\" argument \"need\" of type \"Int!\" is required, but it was not "
                "provided.",
                "Directive \"@skip\" may not be used on OBJECT.",
                "The \"Extra\" definition is not executable.",
                "The \"local\" definition is not executable.",
                "The schema definition is not executable.",
                "Unknown directive \"@nope\".",
                "Unknown type \"Missing\".",
                "Unknown type \"Strin\". Did you mean \"String\"?",
                "Variable \"$e\" is never used in operation \"Q\".",
            }));
}

TEST_F(ValidationTest, FragmentChainsDeeperThanTheLimitAreRefused) {
  std::string query = "{ dog { ...F0 } }";
  const int kChain = 5000;  // far past the limit and far past what recursion could follow safely
  // Link i spreads link i + 1 from three selection sets down: F0 holds owner, pets and an inline
  // fragment around ...F1. The depth therefore grows by several levels per link, though each
  // definition taken alone is shallow.
  for (int i = 0; i < kChain; ++i) {
    query += " fragment F" + std::to_string(i) + " on Dog { owner { pets { ... on Dog { ...F" +
             std::to_string(i + 1) + " } } } }";
  }
  // Ends the chain on a plain field, so the document has no undefined fragment and no cycle, and
  // depth is what is wrong with it.
  query += " fragment F" + std::to_string(kChain) + " on Dog { name }";
  auto errors = Check(query);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].message, "The operation is nested deeper than 256 levels (counting fragment spreads).");
  EXPECT_EQ(errors[0].code(), kValidationFailedCode);
}

TEST_F(ValidationTest, FragmentCyclesEndTheMergingCheck) {
  // Found by fuzzing: comparing the two "y" fields followed the cycle through
  // "U" until the stack overflowed. The cycle rule reports the cycle.
  for (std::string query :
       {"fragment U on U{y{users{...U}}y{users{...U}}}",
        "{ dog { ...D } } fragment D on Dog { owner { pets { ...D } } owner { pets { ...D } } }"}) {
    // In both queries one selection set holds the same field twice, so the merging check has to
    // compare the two and meets the cycle below them. The first query uses a type the schema
    // lacks, which runs that check without a known parent type; the second is fully typed.
    auto errors = Check(query);
    int cycles = 0;
    // find gives npos when the text is absent, so the comparison adds 1 per cycle message. Other
    // errors are let through, since the first query also names an unknown type and has no
    // operation.
    for (const Error& e : errors) cycles += e.message.find("Cannot spread fragment") != std::string::npos;
    EXPECT_GE(cycles, 1) << query;
  }
}

TEST_F(ValidationTest, ConflictExplanationsStayBounded) {
  // Found by fuzzing: each level spreads a fragment whose conflict the next
  // level meets twice, so the explanation (and its locations) doubled per
  // level; 2.5 kB of query (20 levels) took the server 43 s and a 645 MB
  // answer. Four levels stay under the selection limit and would still give
  // 25 kB explanations.
  constexpr int kLevels = 4;
  // The operation enters at D4, the top of the chain. D0 and N0 are the bottom: both answer to
  // "name", one with the field name and the other with nickname.
  std::string query = "{ dog { ...D" + std::to_string(kLevels) +
                      " } } fragment D0 on Dog { name } fragment N0 on Dog { name: nickname }";
  query += " fragment H1 on Human { pets { ...D0 } pets { ...N0 } }";
  // D1 spreads H1 under two owner fields, H2 spreads D1 under two pets fields, and so on upwards.
  // From D4 down to H1 there are seven such steps, so H1 can be reached by 2^7 = 128 routes, each
  // ending in the same conflict.
  for (int i = 1; i <= kLevels; ++i) {
    std::string d = "D" + std::to_string(i), h = "H" + std::to_string(i), next = "H" + std::to_string(i + 1);
    query += " fragment " + d + " on Dog { owner { ..." + h + " } owner { ..." + h + " } }";
    // The top level gets no further H fragment, because nothing would spread H5 and it would be
    // reported as unused.
    if (i < kLevels)
      query += " fragment " + next + " on Human { pets { ..." + d + " } pets { ..." + d + " } }";
  }
  auto errors = Check(query);
  ASSERT_FALSE(errors.empty());
  for (const Error& e : errors) {
    // Bounds rather than exact texts, so the way long explanations are shortened can change. The
    // failure output is cut to 200 characters for the same reason the messages must be short.
    EXPECT_LT(e.message.size(), 4096u) << e.message.substr(0, 200);
    EXPECT_LE(e.locations.size(), 64u) << e.message.substr(0, 200);
  }
  // The innermost conflict keeps its whole explanation.
  const std::string innermost =
      "Fields \"pets\" conflict because subfields \"name\" conflict because \"name\" and \"nickname\" are "
      "different fields. Use different aliases on the fields to fetch both if this was intentional.";
  EXPECT_TRUE(
      std::any_of(errors.begin(), errors.end(), [&](const Error& e) { return e.message == innermost; }));
}

TEST_F(ValidationTest, ManyDuplicatesOfOneFieldStayCheap) {
  // Selections repeated many times must not blow up the merging check (each
  // of these took it minutes or gigabytes when it compared every pair).
  // Far above the selection limit: the merging check alone must cope.
  std::string nested = "{ dog { ";
  // A thousand owner fields make 499,500 pairs, and their pets fields collide again one level
  // down, so a saving at the top level alone is not enough.
  for (int i = 0; i < 1000; ++i) nested += "owner { name pets { name } } ";
  nested += "} }";
  std::string repeated = "{ dog { ";
  // One flat selection set with 131,000 equal fields, about 8.6 billion pairs if each were
  // compared with each.
  for (int i = 0; i < 131000; ++i) repeated += "name ";
  repeated += "} }";
  std::string fragments = "{ ";
  // The same load spread over definitions: 5,000 fragments that each bring a dog field into the
  // root selection set, about 12.5 million pairs.
  for (int i = 0; i < 5000; ++i) fragments += "...F" + std::to_string(i) + " ";
  fragments += "}";
  for (int i = 0; i < 5000; ++i)
    fragments += " fragment F" + std::to_string(i) + " on Query { dog { name } }";
  ValidationOptions unlimited;
  // Zero lifts the selection limit, which would otherwise refuse these documents before the
  // merging check is reached.
  unlimited.max_selections = 0;
  for (const std::string& query : {nested, repeated, fragments}) {
    auto errors = Check(query, unlimited);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(errors.empty()) << query.substr(0, 60) << ": " << errors.front().message;
  }
  // One conflict among them is still found.
  auto errors =
      Check(fragments + " fragment G on Query { dog { name: nickname } } query Q { ...F0 ...G }", unlimited);
  ASSERT_FALSE(errors.empty());
  // The last error is checked, not the first or the count. Adding query Q beside the anonymous
  // operation also breaks the lone anonymous operation rule, and that rule runs before the walk
  // that finds the conflict between F0 and G.
  EXPECT_EQ(
      errors.back().message,
      "Fields \"dog\" conflict because subfields \"name\" conflict because \"name\" and \"nickname\" are "
      "different fields. Use different aliases on the fields to fetch both if this was intentional.");
}

}  // namespace
}  // namespace graphql
