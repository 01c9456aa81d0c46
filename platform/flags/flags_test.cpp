/*
 * Runs a small option set over tables of arguments and compares outcomes, targets, leftover
 * arguments and messages. A helper builds a new set for each table case, so no value carries over
 * to the next. The usage text is compared whole, spacing included.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

namespace {

struct Parsed {
  flags::ParseResult result;
  std::string url, type;
};

// The set points into p, so parsing has to finish before p is returned; the set itself does not
// outlive the function.
Parsed ParseWith(std::vector<std::string> args) {
  Parsed p;
  flags::FlagSet set("keyvane");
  set.String("database_url", "", "Database connection string", &p.url);
  set.String("databse_type", "", "Database type", &p.type);
  p.result = set.Parse(args);
  return p;
}

// Failure messages print args[0], so each case needs at least one argument. "--database_url="
// passes because an empty value after "=" is still a value.
TEST(FlagsTest, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string url, type;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-database_url", "a"}, "a", "", {}},
      {{"--database_url", "a"}, "a", "", {}},
      {{"-database_url=a=b"}, "a=b", "", {}},
      {{"--database_url="}, "", "", {}},
      {{"-database_url", "-x"}, "-x", "", {}},  // the next argument is the value, whatever it looks like
      {{"-databse_type=sqlit", "serve", "-database_url", "x"}, "", "sqlit", {"serve", "-database_url", "x"}},
      {{"--", "-database_url", "x"}, "", "", {"-database_url", "x"}},
      {{"-", "-database_url", "x"}, "", "", {"-", "-database_url", "x"}},
  };
  for (const auto& c : cases) {
    Parsed p = ParseWith(c.args);
    EXPECT_EQ(p.result.outcome, flags::ParseOutcome::kOk) << c.args[0] << " " << p.result.error;
    EXPECT_EQ(p.url, c.url) << c.args[0];
    EXPECT_EQ(p.type, c.type) << c.args[0];
    EXPECT_EQ(p.result.rest, c.rest) << c.args[0];
  }
}

// "---x" loses two dashes and leaves "-x", while "-=x" leaves "=x"; a body starting with either
// character is refused before the name is looked up.
TEST(FlagsTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    flags::ParseOutcome outcome;
    std::string error;
  } cases[] = {
      {{"-h"}, flags::ParseOutcome::kHelp, ""},
      {{"--help"}, flags::ParseOutcome::kHelp, ""},
      {{"-nope"}, flags::ParseOutcome::kError, "flag provided but not defined: -nope"},
      {{"-database_url"}, flags::ParseOutcome::kError, "flag needs an argument: -database_url"},
      {{"---x"}, flags::ParseOutcome::kError, "bad flag syntax: ---x"},
      {{"-=x"}, flags::ParseOutcome::kError, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseWith(c.args);
    EXPECT_EQ(p.result.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.result.error, c.error) << c.args[0];
  }
}

// The options are defined in the opposite order to the output: the map sorts by byte, and "K"
// comes before "d". Empty defaults leave out the "(default ...)" part.
TEST(FlagsTest, UsageListsOptionsByName) {
  std::string url, kv;
  flags::FlagSet set("keyvane");
  set.String("database_url", "", "Database connection string", &url);
  set.String("KEYVANE_URL", "", "URL for keyvane instance", &kv);
  EXPECT_EQ(set.Usage(),
            "Usage of keyvane:\n"
            "  -KEYVANE_URL string\n    \tURL for keyvane instance\n"
            "  -database_url string\n    \tDatabase connection string\n");
}

}  // namespace
