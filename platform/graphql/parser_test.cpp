/*
 * Checks the lexer and the parser by passing GraphQL text to ParseDocument and comparing either
 * the resulting tree or the message and position of the error. Tokens are tested in place, as the
 * argument of a field in a tiny query, and FirstArgument walks the parsed document back to that
 * value. Table-driven tests run their cases through one loop and stream the source text into each
 * failure to identify the case. Expected positions are one-based line and column pairs, so
 * inserting a character before the offending token moves them. The tests share no state and can
 * run in any order.
 */
#include "graphql/parser.h"

#include "graphql/lexer.h"

#include <gtest/gtest.h>

namespace graphql {
namespace {

// Walks first operation, first selection, first argument without checking that they exist, so the
// text must begin with an operation whose first selection is a field with an argument. The result
// refers into `doc`, which must outlive it.
const ast::Value& FirstArgument(const Document& doc) {
  const auto& field = ast::AsField(*doc.operations().front()->selection_set.front());
  return *field.arguments.front().value;
}

// The value of the literal in `{ f(a: LITERAL) }`.
std::string Literal(std::string literal) {
  auto doc = ParseDocument("{ f(a: " + literal + ") }");
  // Streamed operands of a gtest assertion are evaluated only when it fails, so error() is not
  // called on a successful result.
  EXPECT_TRUE(doc.has_value()) << literal << ": " << doc.error().message;
  // EXPECT_TRUE records the failure but carries on, and ASSERT_TRUE cannot be used in a function
  // that returns a value, so this return is what keeps the dereference below from running without
  // a document.
  if (!doc) return {};
  // The copy is needed because `doc` is destroyed on return, and the text must not depend on it.
  return std::string(FirstArgument(**doc).text);
}

// Numbers are expected back as their source text: the 22-digit integer would not fit in 64 bits,
// and -0 keeps its sign. Strings are expected decoded, so the surrogate pair D83D DE00 becomes the
// four UTF-8 bytes of U+1F600. In block strings just the escaped triple quote is decoded, while a
// backslash followed by n stays two characters, and a lone carriage return between lines comes
// back as a line feed.
TEST(LexerTest, AcceptsEveryTokenForm) {
  struct Case {
    std::string_view literal;
    ast::ValueKind kind;
    std::string_view value;
  } cases[] = {
      {"0", ast::ValueKind::kInt, "0"},
      {"-0", ast::ValueKind::kInt, "-0"},
      {"1234567890123456789012", ast::ValueKind::kInt, "1234567890123456789012"},
      {"-12", ast::ValueKind::kInt, "-12"},
      {"1.5", ast::ValueKind::kFloat, "1.5"},
      {"-0.0e-0", ast::ValueKind::kFloat, "-0.0e-0"},
      {"6.0221413e23", ast::ValueKind::kFloat, "6.0221413e23"},
      {"1E+5", ast::ValueKind::kFloat, "1E+5"},
      {"\"\"", ast::ValueKind::kString, ""},
      {"\"plain\"", ast::ValueKind::kString, "plain"},
      {R"("\" \\ \/ \b \f \n \r \t")", ast::ValueKind::kString, "\" \\ / \b \f \n \r \t"},
      {R"("\u00e9\u20AC")", ast::ValueKind::kString, "é€"},
      {R"("\uD83D\uDE00")", ast::ValueKind::kString, "\xF0\x9F\x98\x80"},
      {"\"é € \x7f\"", ast::ValueKind::kString, "é € \x7f"},
      {"\"\"\"\"\"\"", ast::ValueKind::kString, ""},
      {"\"\"\"\n    Hello,\n      World!\n\n    Yours,\n      GraphQL.\n  \"\"\"", ast::ValueKind::kString,
       "Hello,\n  World!\n\nYours,\n  GraphQL."},
      {"\"\"\"a \\\"\"\" \\n b\"\"\"", ast::ValueKind::kString, "a \"\"\" \\n b"},
      {"\"\"\"\r\n  x\r  y\"\"\"", ast::ValueKind::kString, "x\ny"},
      {"ENUM_value", ast::ValueKind::kEnum, "ENUM_value"},
      {"_x1", ast::ValueKind::kEnum, "_x1"},
  };
  for (const Case& c : cases) {
    auto doc = ParseDocument("{ f(a: " + std::string(c.literal) + ") }");
    // ASSERT leaves the test at the first refused literal, because the lines below dereference the
    // document. The later cases then do not run.
    ASSERT_TRUE(doc.has_value()) << c.literal << ": " << doc.error().message;
    const ast::Value& v = FirstArgument(**doc);
    EXPECT_EQ(v.kind, c.kind) << c.literal;
    EXPECT_EQ(v.text, c.value) << c.literal;
  }
}

TEST(LexerTest, IgnoresWhiteSpaceCommasCommentsAndByteOrderMarks) {
  auto doc = ParseDocument("\xEF\xBB\xBF# comment é\r\n{,,\tf\r(a:\n1,) # trailing\n}");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(FirstArgument(**doc).text, "1");
  EXPECT_EQ(FirstArgument(**doc).loc, (Location{4, 1}));
}

TEST(LexerTest, RefusesWhatTheGrammarDoesNotAllow) {
  struct Case {
    // The NUL case gives its length, 7, explicitly, since a view built from a plain char pointer
    // would end at the zero byte after 4 characters.
    std::string_view text;
    std::string_view message;
    // The prefix `{ f(a: ` is 7 characters long, so the literal starts at column 8. Number errors
    // point at the character that cannot continue the number: in `1.)` that is the parenthesis at
    // column 10. Bad escapes point at their backslash, and an unterminated string points at the
    // line break or just past the end of the text, as with `"open) }`, which ends at column 15 and
    // fails at 16.
    Location loc;
  } cases[] = {
      {"{ f(a: 00) }", "Syntax Error: Invalid number, unexpected digit after 0: \"0\".", {1, 9}},
      {"{ f(a: 1.) }", "Syntax Error: Invalid number, expected digit but got: \")\".", {1, 10}},
      {"{ f(a: .5) }", "Syntax Error: Unexpected character: \".\".", {1, 8}},
      {"{ f(a: 1.2.3) }", "Syntax Error: Invalid number, expected digit but got: \".\".", {1, 11}},
      {"{ f(a: 0x1F) }", "Syntax Error: Invalid number, expected digit but got: \"x\".", {1, 9}},
      {"{ f(a: 123abc) }", "Syntax Error: Invalid number, expected digit but got: \"a\".", {1, 11}},
      {"{ f(a: 1e) }", "Syntax Error: Invalid number, expected digit but got: \")\".", {1, 10}},
      {"{ f(a: -x) }", "Syntax Error: Invalid number, expected digit but got: \"x\".", {1, 9}},
      {"{ f(a: \"open) }", "Syntax Error: Unterminated string.", {1, 16}},
      {"{ f(a: \"line\nbreak\") }", "Syntax Error: Unterminated string.", {1, 13}},
      {"{ f(a: \"\\x\") }", "Syntax Error: Invalid character escape sequence: \"\\x\".", {1, 9}},
      {"{ f(a: \"\\u12\") }", "Syntax Error: Invalid Unicode escape sequence: \"\\u12\")\".", {1, 9}},
      {"{ f(a: \"\\uD800\") }", "Syntax Error: Invalid Unicode escape sequence: \"\\uD800\".", {1, 9}},
      {"{ f(a: \"\\uDC00\\uD800\") }", "Syntax Error: Invalid Unicode escape sequence: \"\\uDC00\".", {1, 9}},
      {"{ f(a: \"\\u{}\") }", "Syntax Error: Invalid Unicode escape sequence: \"\\u{}\".", {1, 9}},
      {"{ f(a: \"\\u{110000}\") }",
       "Syntax Error: Invalid Unicode escape sequence: \"\\u{110000}\".",
       {1, 9}},
      {"{ f(a: \"\\u{D800}\") }", "Syntax Error: Invalid Unicode escape sequence: \"\\u{D800}\".", {1, 9}},
      {"{ f(a: \"\\u{1F60\") }", "Syntax Error: Invalid Unicode escape sequence: \"\\u{1F60\"\".", {1, 9}},
      {"{ f(a: \"\xF0\x9F\x98\x80\\q\") }",
       "Syntax Error: Invalid character escape sequence: \"\\q\".",
       {1, 11}},
      {"{ f(a: 'x') }",
       "Syntax Error: Unexpected single quote character ('), did you mean to use a double quote (\")?",
       {1, 8}},
      {"{ f(a: \"\xC3\") }", "Syntax Error: Invalid UTF-8 in string.", {1, 9}},
      {"{ f(a: \"\"\"open) }", "Syntax Error: Unterminated string.", {1, 18}},
      {"{ f ? }", "Syntax Error: Unexpected character: \"?\".", {1, 5}},
      {std::string_view("{ f \x00 }", 7), "Syntax Error: Unexpected character: U+0000.", {1, 5}},
      {"{ é }", "Syntax Error: Unexpected character: U+00E9.", {1, 3}},
  };
  for (const Case& c : cases) {
    auto doc = ParseDocument(std::string(c.text.data(), c.text.size()));
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message, c.message) << c.text;
    // Comparing the whole vector also proves that the error carries exactly one location.
    EXPECT_EQ(doc.error().locations, std::vector<Location>{c.loc}) << c.text;
    EXPECT_EQ(doc.error().code(), kParseFailedCode);
  }
}

TEST(LexerTest, TakesEveryUnicodeScalarValue) {
  // Characters beyond U+FFFF and control characters in strings, block strings
  // and comments; escapes of every form. Columns count UTF-16 code units.
  struct Case {
    std::string_view text;
    // One expected value is split into two adjacent literals because a hex escape takes in all hex
    // digits that follow it: without the split, the letter A would be read as part of \xB8. That
    // case and the surrogate pair D83C DF38 must give the same bytes for U+1F338.
    std::string_view value;
  } cases[] = {
      {"{ f(a: \"Ana \xF0\x9F\x8C\xB8\") }", "Ana \xF0\x9F\x8C\xB8"},
      {"{ f(a: \"\"\"\n  \xF0\x9F\x8C\xB8 block\n\"\"\") }", "\xF0\x9F\x8C\xB8 block"},
      {"# \xF0\x9F\x8C\xB8 \x07\n{ f(a: \"x\") }", "x"},
      {"{ f(a: \"tab\x01\") }", "tab\x01"},
      {"{ f(a: \"\\u{1F338}\\u{41}\") }",
       "\xF0\x9F\x8C\xB8"
       "A"},
      {"{ f(a: \"\\uD83C\\uDF38\\u00e9\") }", "\xF0\x9F\x8C\xB8\xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto doc = ParseDocument(std::string(c.text));
    ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error().message;
    EXPECT_EQ(FirstArgument(**doc).text, c.value) << c.text;
  }
  // The opening quote is at column 8, the flower takes columns 9 and 10 as two UTF-16 units, and é
  // takes 11, which leaves the question mark at 15. Counting code points would give 14, and
  // counting bytes 18.
  auto doc = ParseDocument("{ f(a: \"\xF0\x9F\x8C\xB8\xC3\xA9\") ? }");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().locations, std::vector<Location>{(Location{1, 15})});
}

TEST(ParserTest, ParsesAnExecutableDocument) {
  auto doc = ParseDocument(R"(
query Login($email: String! = "a@b.c", $ids: [ID!] @dir(x: 1)) @op {
  me: user(id: 4, filter: {tags: ["x", $tag], on: true, none: null}) @include(if: $yes) {
    ...UserFields
    ... on User @skip(if: false) { name }
    ... { id }
  }
}
fragment UserFields on User { email }
mutation { logout }
subscription S { events }
)");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const Document& d = **doc;
  // Operations and fragments are kept in separate lists, so the mutation is operation 1 although a
  // fragment stands before it in the text. The mutation has no name, and the parser accepts it
  // beside named operations. These size checks use ASSERT because the indexing below relies on
  // them.
  ASSERT_EQ(d.operations().size(), 3u);
  ASSERT_EQ(d.fragments().size(), 1u);
  const ast::OperationDefinition& op = *d.operations()[0];
  EXPECT_EQ(op.operation, ast::OperationType::kQuery);
  EXPECT_EQ(op.name, "Login");
  ASSERT_EQ(op.variables.size(), 2u);
  EXPECT_EQ(PrintType(*op.variables[0].type), "String!");
  EXPECT_EQ(op.variables[0].default_value->text, "a@b.c");
  EXPECT_EQ(PrintType(*op.variables[1].type), "[ID!]");
  EXPECT_EQ(op.variables[1].directives.size(), 1u);
  const auto& field = ast::AsField(*op.selection_set[0]);
  EXPECT_EQ(field.ResponseKey(), "me");
  EXPECT_EQ(field.name, "user");
  EXPECT_EQ(field.loc, (Location{3, 3}));
  EXPECT_EQ(PrintValue(*field.arguments[1].value), "{tags: [\"x\", $tag], on: true, none: null}");
  ASSERT_EQ(field.selection_set.size(), 3u);
  EXPECT_EQ(field.selection_set[0]->kind, ast::SelectionKind::kFragmentSpread);
  EXPECT_EQ(ast::AsInline(*field.selection_set[1]).type_condition, "User");
  // An inline fragment without a type condition is told apart by an empty string.
  EXPECT_EQ(ast::AsInline(*field.selection_set[2]).type_condition, "");
  EXPECT_EQ(d.operations()[1]->operation, ast::OperationType::kMutation);
  EXPECT_EQ(d.operations()[2]->operation, ast::OperationType::kSubscription);
  EXPECT_EQ(d.FindFragment("UserFields")->type_condition, "User");
}

// Names such as @a, Q and C are never defined in the text, yet it must parse: the grammar is
// tested here, not whether references resolve.
TEST(ParserTest, ParsesTheTypeSystemLanguage) {
  auto doc = ParseDocument(R"(
"desc" schema @a { query: Q mutation: M }
extend schema @b
"""block""" scalar Date @specifiedBy(url: "x")
type T implements & A & B @d { "f" f("arg" x: Int = 1 @d): [T!]! }
extend type T implements C
interface A implements B { f: Int }
union U = | X | Y
extend union U = Z
enum E { ONE "two" TWO @deprecated }
input I { a: Int = 1, b: [I!] }
directive @d(x: Int) repeatable on | FIELD_DEFINITION | OBJECT
extend input I @d
)");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const auto& defs = (*doc)->definitions();
  // Definitions and extensions share one list in source order, so an extension takes up an index
  // of its own: type T is 3, its extension 4. Inserting a definition in the text shifts the
  // indexes used below.
  ASSERT_EQ(defs.size(), 12u);
  EXPECT_EQ(defs[0].schema().description.text, "desc");
  EXPECT_TRUE(defs[1].schema().extension);
  EXPECT_EQ(defs[2].type().description.text, "block");
  const ast::TypeDefinition& t = defs[3].type();
  // The leading & adds no entry, and neither does the leading | in the union and in the directive
  // locations checked below.
  EXPECT_EQ(t.interfaces.size(), 2u);
  EXPECT_EQ(t.fields[0].arguments[0].description.text, "arg");
  EXPECT_EQ(PrintType(*t.fields[0].type), "[T!]!");
  EXPECT_EQ(defs[6].type().members.size(), 2u);
  EXPECT_TRUE(defs[7].type().extension);
  EXPECT_EQ(defs[8].type().values[1].description.text, "two");
  EXPECT_TRUE(defs[10].directive().repeatable);
  EXPECT_EQ(defs[10].directive().locations.size(), 2u);
}

TEST(ParserTest, RefusesMalformedDocuments) {
  struct Case {
    std::string_view text;
    std::string_view message;
    // The position shows how far parsing got. In `Int!!` the type takes one exclamation mark, and
    // the second, at column 17, is met where the next variable should start, hence the expected
    // "$". An error at the end of the text points one column past it: `extend type T` has 13
    // characters and fails at 14. A misplaced description is reported at the description itself,
    // not at the brace after it.
    Location loc;
  } cases[] = {
      {"", "Syntax Error: Unexpected <EOF>.", {1, 1}},
      {"{}", "Syntax Error: Expected Name, found \"}\".", {1, 2}},
      {"{ f() }", "Syntax Error: Expected Name, found \")\".", {1, 5}},
      {"{ f", "Syntax Error: Expected Name, found <EOF>.", {1, 4}},
      {"query Q($v: Int = $w) { f }", "Syntax Error: Unexpected variable \"$w\" in constant value.", {1, 19}},
      {"fragment on on T { f }", "Syntax Error: Unexpected Name \"on\".", {1, 10}},
      {"fragment F { f }", "Syntax Error: Expected \"on\", found \"{\".", {1, 12}},
      {"{ f(a: [1, }", "Syntax Error: Unexpected \"}\".", {1, 12}},
      {"query Q($v: Int!!) { f }", "Syntax Error: Expected \"$\", found \"!\".", {1, 17}},
      {"type T {}", "Syntax Error: Expected Name, found \"}\".", {1, 9}},
      {"extend type T", "Syntax Error: Unexpected <EOF>.", {1, 14}},
      {"enum E { true }",
       "Syntax Error: Name \"true\" is reserved and cannot be used for an enum value.",
       {1, 10}},
      {"directive @d on NOWHERE",
       "Syntax Error: Unexpected Name \"NOWHERE\"; expected a directive location.",
       {1, 17}},
      // Lists of names: one leading separator at most, a name after every separator.
      {"type T implements & { f: Int }", "Syntax Error: Expected Name, found \"{\".", {1, 21}},
      {"type T implements A & 1 { f: Int }", "Syntax Error: Expected Name, found Int \"1\".", {1, 23}},
      {"interface I implements", "Syntax Error: Expected Name, found <EOF>.", {1, 23}},
      {"union U = | | X", "Syntax Error: Expected Name, found \"|\".", {1, 13}},
      {"union U = X |", "Syntax Error: Expected Name, found <EOF>.", {1, 14}},
      {"directive @d on | 1", "Syntax Error: Unexpected Int \"1\".", {1, 19}},
      {"directive @d on FIELD | field",
       "Syntax Error: Unexpected Name \"field\"; expected a directive location.",
       {1, 25}},
      {"\"desc\" { f }",
       "Syntax Error: Unexpected description, descriptions are not supported on shorthand queries.",
       {1, 1}},
      {"{ f } }", "Syntax Error: Unexpected \"}\".", {1, 7}},
  };
  for (const Case& c : cases) {
    auto doc = ParseDocument(std::string(c.text));
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message, c.message) << c.text;
    EXPECT_EQ(doc.error().locations, std::vector<Location>{c.loc}) << c.text;
  }
}

TEST(ParserTest, RefusesNestingDeeperThanTheLimit) {
  // Builds balanced text, so that depth is the sole reason for refusal: depth 2 with " a {", " }"
  // and " b" gives " a { a { b } }".
  auto nested = [](std::string open, std::string close, int depth, std::string inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // The 256 here and the depths 255 and 256 below are written out, so they must be changed
  // together with kMaxNestingDepth.
  const std::string kMessage = "Syntax Error: Document is nested too deeply: more than 256 levels.";
  // Selection sets: the document's own braces count as the first level.
  EXPECT_TRUE(ParseDocument("{" + nested(" a {", " }", 255, " b") + " }").has_value());
  // With the outer braces this makes 257 levels, one more than allowed, while the 255 above makes
  // exactly 256.
  auto deep = ParseDocument("{" + nested(" a {", " }", 256, " b") + " }");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, kMessage);
  // Lists, objects and list types, far past the limit, fail the same way without crashing.
  for (std::string text : {"{ f(a: " + nested("[", "]", 100000, "1") + ") }",
                           "{ f(a: " + nested("{a: ", "}", 100000, "1") + ") }",
                           "query Q($v: " + nested("[", "]", 100000, "Int") + ") { f }"}) {
    // These texts also exceed the default limit of 15000 tokens. The nesting message is still
    // expected, because level 257 is reached within the first thousand tokens, so depth has to be
    // checked as the tokens are consumed.
    auto doc = ParseDocument(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, kMessage);
  }
}

TEST(ParserTest, ColumnsCountCharactersNotBytes) {
  auto doc = ParseDocument("{ f(a: \"éé€\", b: ?) }");
  ASSERT_FALSE(doc.has_value());
  // The three non-ASCII characters take columns 9 to 11, which puts the question mark at 18. They
  // occupy 7 bytes, so a byte count would give 22.
  EXPECT_EQ(doc.error().locations, std::vector<Location>{(Location{1, 18})});
}

TEST(BlockStringTest, RemovesCommonIndentAndBlankLines) {
  // The blank last lines do not count towards the common indent, which is 2 here, so `b` keeps 2
  // of its 4 spaces.
  EXPECT_EQ(BlockStringValue("\n  a\n    b\n  \n"), "a\n  b");
  // The first line keeps its spaces and is left out of the common indent. That indent comes from
  // the second line alone, which therefore loses all 4 of its spaces.
  EXPECT_EQ(BlockStringValue("  first\n    second"), "  first\nsecond");
  EXPECT_EQ(BlockStringValue("   \n\t\n"), "");
  // Literal also returns an empty string when parsing fails, but its own EXPECT_TRUE has then
  // already failed the test.
  EXPECT_EQ(Literal("\"\"\"  \"\"\""), "");
}

}  // namespace
}  // namespace graphql
