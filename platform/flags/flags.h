// Command-line options in the common single-dash style:
//
//   -name value   -name=value   --name value   --name=value
//
// Parsing stops at the first argument that is not an option ("-" alone counts
// as a value) or right after "--". "-h", "-help" (and "--" forms) ask for the
// option list unless an option of that name is defined.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

enum class ParseOutcome { kOk, kHelp, kError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::string error;              // set for kError, e.g. "flag provided but not defined: -x"
  std::vector<std::string> rest;  // the arguments after the options
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Defines a text option; `*target` receives the value when the option is given.
  void String(std::string name, std::string default_value, std::string usage, std::string* target);

  // Parses the arguments (without the program name).
  ParseResult Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string default_value;
    std::string usage;
    std::string* target;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage lists them
};

}  // namespace flags
