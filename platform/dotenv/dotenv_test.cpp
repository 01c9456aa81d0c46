/*
 * Checks parsing with tables of input and expected result, and loading with a temporary file and
 * the real process environment. The parsing cases use a fixed lookup, so they do not depend on the
 * machine's variables. The load test leaves the variables it sets behind in the test process.
 */
#include "dotenv/dotenv.h"

#include <gtest/gtest.h>

namespace {

using Pairs = dotenv::Pairs;

// Returning nullopt for other names sends a reference on to the pairs read earlier, and then to
// empty text.
std::optional<std::string> FakeEnv(const std::string& name) {
  if (name == "HOME") return std::string("/home/k");
  return std::nullopt;
}

// Pairs are compared as a list, so their order counts too. In "B=${A}2 $A" with A=1 the braces end
// the name before the 2, which gives "12 1".
TEST(DotenvTest, AcceptedForms) {
  struct Case {
    std::string_view text;
    Pairs want;
  } cases[] = {
      {"A=1", {{"A", "1"}}},
      {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"export A=1", {{"A", "1"}}},
      {"  A = spaced value  ", {{"A", "spaced value"}}},
      {"# comment\n\nA=1 # trailing comment", {{"A", "1"}}},
      {"A=x#not-a-comment", {{"A", "x#not-a-comment"}}},
      {"A='single ${HOME} \\n'", {{"A", "single ${HOME} \\n"}}},
      {"A=\"double ${HOME}\\n\\\"q\\\"\"", {{"A", "double /home/k\n\"q\""}}},
      {"A=\"line1\nline2\"\nB=3", {{"A", "line1\nline2"}, {"B", "3"}}},
      {"A=1\nB=${A}2 $A", {{"A", "1"}, {"B", "12 1"}}},
      {"A=${UNSET}x", {{"A", "x"}}},
      {"A=\"\\$HOME\"", {{"A", "$HOME"}}},
      {"A=", {{"A", ""}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"export=1", {{"export", "1"}}},
  };
  for (const auto& c : cases) {
    auto got = dotenv::Parse(c.text, FakeEnv);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DotenvTest, MalformedLinesNameTheirLine) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"A=1\nnot a pair\n", "line 2: "},
      {"A=1\n\n=value", "line 3: expected a variable name"},
      {"A=\"open\nB=2", "line 1: unterminated quoted value"},
      {"A='x' junk", "line 1: unexpected text after the value of A"},
      {"1A=x", "line 1: expected a variable name"},
      // Each line doubles the value: the 21st passes 1 MiB.
      {"A=xx\nB=${A}${A}\nC=${B}${B}\nD=${C}${C}\nE=${D}${D}\nF=${E}${E}\nG=${F}${F}\nH=${G}${G}\n"
       "I=${H}${H}\nJ=${I}${I}\nK=${J}${J}\nL=${K}${K}\nM=${L}${L}\nN=${M}${M}\nO=${N}${N}\nP=${O}${O}\n"
       "Q=${P}${P}\nR=${Q}${Q}\nS=${R}${R}\nT=${S}${S}\nU=${T}${T}\nV=${U}${U}\nW=${V}${V}\nX=${W}${W}\n",
       "line 21: value longer than 1 MiB after expansion"},
  };
  for (const auto& c : cases) {
    auto got = dotenv::Parse(c.text, FakeEnv);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.text << " -> " << got.error().message();
  }
}

TEST(DotenvTest, LoadKeepsTheRealEnvironment) {
  std::string path = ::testing::TempDir() + "/dotenv_test.env";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(
      "DOTENV_TEST_SET=from-file\nDOTENV_TEST_NEW=new\n"
      "DOTENV_TEST_TWICE=first\nDOTENV_TEST_TWICE=second\nDOTENV_TEST_REF=${DOTENV_TEST_TWICE}\n",
      f);
  std::fclose(f);
  // Must be set before Load, so that the file's value for the same name loses. DOTENV_TEST_NEW, in
  // contrast, has to be absent beforehand.
  setenv("DOTENV_TEST_SET", "from-env", 1);
  ASSERT_TRUE(dotenv::Load(path).has_value());
  EXPECT_STREQ(std::getenv("DOTENV_TEST_SET"), "from-env");
  EXPECT_STREQ(std::getenv("DOTENV_TEST_NEW"), "new");
  // A name set twice in the file: the last line counts, for the variable and its references alike.
  EXPECT_STREQ(std::getenv("DOTENV_TEST_TWICE"), "second");
  EXPECT_STREQ(std::getenv("DOTENV_TEST_REF"), "second");
  EXPECT_FALSE(dotenv::Load(path + ".missing").has_value());
  // A path that opens but cannot be read (a directory) is a failure, not an empty file.
  EXPECT_FALSE(dotenv::Load(::testing::TempDir()).has_value());
}

}  // namespace
