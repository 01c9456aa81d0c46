/*
 * Tests BuildSchema, which turns SDL text into a schema or a list of errors, and the scalar hooks
 * that Int64Scalar returns. One test reads a valid document back through the schema's lookups,
 * another leaves out the schema block, and a table pairs faulty documents with the exact text of
 * their first error. The remaining schema tests check error positions and hooks passed in through
 * SchemaOptions. The tests share no state, and each schema test checks for success or failure
 * before it touches the value or the errors.
 */
#include "graphql/schema.h"

#include <gtest/gtest.h>

namespace graphql {
namespace {

TEST(SchemaTest, BuildsTypesRootsAndBuiltins) {
  // The root types carry names other than the defaults, so finding them proves that the schema
  // block is read.
  auto schema = BuildSchema(R"(
    "Docs." schema { query: Root mutation: Change }
    interface Node { id: ID! }
    type User implements Node { id: ID! name: String old: String @deprecated friends(first: Int = 5): [User!] }
    type Root { me: User node(id: ID!): Node }
    type Change { rename(to: String!): User }
    extend type Root { count: Int }
  )");
  // Stops the test before the dereferences below when the build fails, and prints the first error
  // to show why.
  ASSERT_TRUE(schema.has_value()) << schema.error().front().message;
  // The first dereference unwraps the result and the second the pointer it holds, so the local
  // schema has to stay alive while s is used.
  const Schema& s = **schema;
  EXPECT_EQ(s.query_type()->name, "Root");
  EXPECT_EQ(s.mutation_type()->name, "Change");
  EXPECT_EQ(s.subscription_type(), nullptr);
  EXPECT_EQ(*s.description(), "Docs.");
  const NamedType* user = s.FindType("User");
  ASSERT_NE(user, nullptr);
  // The SDL gives @deprecated no reason, so the default text must be filled in.
  EXPECT_EQ(user->FindField("old")->deprecation_reason, "No longer supported");
  EXPECT_EQ(user->FindField("friends")->type->ToString(), "[User!]");
  EXPECT_EQ(user->FindField("friends")->arguments[0].default_value, boost::json::value(5));
  // Node must know User as an implementer although User is defined after it.
  EXPECT_TRUE(s.FindType("Node")->IsPossibleType(user));
  EXPECT_NE(s.FindType("Root")->FindField("count"), nullptr);  // from the extension
  EXPECT_NE(s.FindType("__Schema"), nullptr);
  // The SDL neither defines nor uses these two directives, so the builder has to supply them.
  EXPECT_NE(s.FindDirective("include"), nullptr);
  EXPECT_NE(s.FindDirective("specifiedBy"), nullptr);
  // Built-in scalars are part of the schema only when used.
  EXPECT_NE(s.FindType("Int"), nullptr);
  EXPECT_EQ(s.FindType("Float"), nullptr);
  // SDL types come first, in definition order.
  EXPECT_EQ(s.types()[0]->name, "Node");
  // Node, User, Root and Change take indexes 0 to 3; the extension of Root adds a field but no
  // entry of its own.
  EXPECT_EQ(s.types()[3]->name, "Change");
}

// Without a schema block, the roots are found by these three conventional names.
TEST(SchemaTest, DefaultRootTypeNames) {
  auto schema = BuildSchema("type Query { a: Int } type Mutation { b: Int } type Subscription { c: Int }");
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ((*schema)->query_type()->name, "Query");
  EXPECT_EQ((*schema)->mutation_type()->name, "Mutation");
  EXPECT_EQ((*schema)->subscription_type()->name, "Subscription");
}

TEST(SchemaTest, ReportsTypeSystemErrors) {
  // A new rule needs only a new row. The message must match in full, and plain views suffice
  // because string literals live as long as the program.
  struct Case {
    std::string_view sdl;
    std::string_view message;
  } cases[] = {
      {"type Query { a: Missing }", "Unknown type \"Missing\"."},
      {"type Query { a: Int } type Query { b: Int }", "There can be only one type named \"Query\"."},
      {"type Query { a: Int } scalar String", "Type \"String\" is built in and cannot be defined again."},
      {"type Query { a: Int a: Int }", "Field \"Query.a\" can only be defined once."},
      {"type Query { __a: Int }",
       "Name \"__a\" must not begin with \"__\", which is reserved by introspection."},
      {"type Other { a: Int }", "The query root type must be provided."},
      {"schema { query: In } input In { a: Int }",
       "Query root type must be an object type, it cannot be \"In\"."},
      {"schema { query: Q mutation: Q } type Q { a: Int }",
       "All root types must be different, \"Q\" is used as query and mutation root type."},
      {"type Query { a(x: Query): Int }",
       "The type of \"Query.a(x:)\" must be an input type but got \"Query\"."},
      {"type Query { a: In } input In { b: Int }",
       "The type of \"Query.a\" must be an output type but got \"In\"."},
      {"interface I { id: ID! } type Query implements I { a: Int }",
       "Interface field \"I.id\" expected but \"Query\" does not provide it."},
      {"interface I { id: ID! } type Query implements I { id: String }",
       "Interface field \"I.id\" expects type \"ID!\" but \"Query.id\" is type \"String\"."},
      {"interface I { f(x: Int): Int } type Query implements I { f(x: String): Int }",
       "Interface field argument \"I.f(x:)\" expects type \"Int\" but \"Query.f(x:)\" is type \"String\"."},
      {"interface I { f: Int } type Query implements I { f(y: Int!): Int }",
       "Field \"Query.f\" includes required argument \"y\" that is missing from the interface field "
       "\"I.f\"."},
      {"interface A { f: Int } interface B implements A { f: Int } type Query implements B { f: Int }",
       "Type \"Query\" must implement \"A\" because it is implemented by \"B\"."},
      {"type Query { a: U } union U = Query | Int",
       "Union type \"U\" can only include object types, it cannot include \"Int\"."},
      {"type Query { a: E } enum E { A A }", "Enum value \"E.A\" can only be defined once."},
      {"type Query { a(i: In): Int } input In { self: In! }",
       "Cannot reference input object \"In\" within itself through a series of non-null fields: \"self\"."},
      {"type Query { a(x: Int = \"no\"): Int }",
       "\"Query.a(x:)\" has an invalid default value \"no\": Int cannot represent non-integer value: \"no\""},
      {"type Query { a: Int @unknown }", "Unknown directive \"@unknown\"."},
      {"type Query { a: Int @specifiedBy(url: \"x\") }",
       "Directive \"@specifiedBy\" may not be used on FIELD_DEFINITION."},
      {"type Query { a(x: Int! @deprecated): Int }",
       "Required argument \"Query.a(x:)\" cannot be deprecated."},
      {"type Query { a: Int } extend type Missing { b: Int }",
       "Cannot extend type \"Missing\" because it is not defined."},
      {"type Query { a: Int } extend input Query { b: Int }",
       "Cannot extend non-input object type \"Query\"."},
      {"type Query { a: Int } directive @skip on FIELD",
       "Directive \"@skip\" is built in and cannot be defined again."},
      {"type Query { a: Int } { a }", "A schema document must not contain operations or fragments."},
      {"type Query { a: Int", "Syntax Error: Expected Name, found <EOF>."},
      {"type Query { a(b: B): Int } input B @oneOf { x: Int! y: Int }",
       "OneOf input field B.x must be nullable."},
      {"type Query { a(b: B): Int } input B @oneOf { x: Int = 1 y: Int }",
       "OneOf input field B.x cannot have a default value."},
      {"type Query { a(b: B): Int } input B @oneOf { x: Int } extend input B { y: Int! }",
       "OneOf input field B.y must be nullable."},
      {"type Query { a(b: B): Int } input B { x: Int } extend input B @oneOf",
       "Directive \"@oneOf\" must not be used on an extension of input object \"B\"."},
      {"type Query @oneOf { a: Int }", "Directive \"@oneOf\" may not be used on OBJECT."},
      {"interface I { a: Int } type Query implements I { a: Int @deprecated }",
       "Interface field \"I.a\" is not deprecated, so \"Query.a\" must not be deprecated."},
      {"type Query { a(x: A): Int } input A { b: B = {} } input B { a: A = {} }",
       "Cannot reference input object field \"A.b\" within itself through a series of default values: "
       "\"A.b\", \"B.a\"."},
      {"type Query { a(x: A): Int } input A { b: [A] = [{}] }",
       "Cannot reference input object field \"A.b\" within itself through a series of default values: "
       "\"A.b\"."},
  };
  for (const Case& c : cases) {
    auto schema = BuildSchema(c.sdl);
    // Ends the whole test at the first document that builds, since there would be no error to
    // read; the rows after it are then not run.
    ASSERT_FALSE(schema.has_value()) << c.sdl;
    // Only the first error is compared: a document may give more, but the expected one has to come
    // first.
    EXPECT_EQ(schema.error().front().message, c.message) << c.sdl;
    // Fails for an error without a location, except for the missing query root, which has no node
    // in the document to point at.
    EXPECT_FALSE(schema.error().front().locations.empty() &&
                 c.message != "The query root type must be provided.")
        << c.sdl;
  }
}

TEST(SchemaTest, ReportsEveryErrorWithItsLocation) {
  // Lines and columns count from 1. On the second line, two spaces, "a", ":" and a space fill
  // columns 1 to 5, so Nope starts at 6: the error points at the type name, not at the field.
  auto schema = BuildSchema("type Query {\n  a: Nope\n  b: AlsoNope\n}");
  ASSERT_FALSE(schema.has_value());
  // Both unknown types must be reported in one run; the exact size also guards the indexing below.
  ASSERT_EQ(schema.error().size(), 2u);
  // The parentheses around Location{2, 6} are needed because braces do not shield a comma from the
  // preprocessor, which would split the macro's arguments there.
  EXPECT_EQ(schema.error()[0].locations, std::vector<Location>{(Location{2, 6})});
  EXPECT_EQ(schema.error()[1].locations, std::vector<Location>{(Location{3, 6})});
}

TEST(SchemaTest, ScalarHooksMustNameACustomScalar) {
  SchemaOptions options;
  options.scalars["Int64"] = Int64Scalar();
  // The SDL declares no scalar Int64, so the hooks under that name have nothing to attach to, and
  // the build must fail instead of ignoring them.
  auto schema = BuildSchema("type Query { a: Int }", options);
  ASSERT_FALSE(schema.has_value());
  EXPECT_EQ(schema.error().front().message,
            "Scalar hooks are given for \"Int64\", which is not a custom scalar of the schema.");
}

TEST(Int64ScalarTest, CoercesSigned64BitIntegersOnly) {
  ScalarHooks hooks = Int64Scalar();
  // The lowest int64_t is written as a subtraction because 9223372036854775808 does not fit the
  // type and so cannot be negated as a literal.
  EXPECT_EQ(*hooks.serialize(boost::json::value(int64_t{-9223372036854775807 - 1})),
            boost::json::value(int64_t{-9223372036854775807 - 1}));
  EXPECT_EQ(*hooks.serialize(boost::json::value(uint64_t{9223372036854775807u})),
            boost::json::value(int64_t{9223372036854775807}));
  // A double is accepted when it has no fraction, and comes out as an integer.
  EXPECT_EQ(*hooks.serialize(boost::json::value(3.0)), boost::json::value(3));
  // One above the largest int64_t: refused, not wrapped to a negative number.
  EXPECT_FALSE(hooks.serialize(boost::json::value(uint64_t{9223372036854775808u})).has_value());
  EXPECT_FALSE(hooks.serialize(boost::json::value(1.5)).has_value());
  EXPECT_FALSE(hooks.serialize(boost::json::value("12")).has_value());
  // This is 2^53 + 1, which a double cannot hold; a detour through double would give
  // 9007199254740992.
  EXPECT_EQ(*hooks.parse_value(boost::json::value(int64_t{9007199254740993})),
            boost::json::value(int64_t{9007199254740993}));
  EXPECT_FALSE(hooks.parse_value(boost::json::value("1")).has_value());
  // A whole number, but above the int64_t limit of about 9.22e18, so doubles need a range check
  // too.
  EXPECT_FALSE(hooks.parse_value(boost::json::value(9.3e18)).has_value());
}

}  // namespace
}  // namespace graphql
