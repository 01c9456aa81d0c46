/*
 * Matches command-line arguments against a table of text options and writes each value through the
 * pointer registered for it. Options are defined first, then the arguments are parsed in order and
 * those after the options are handed back. An error or a help request returns at once, and targets
 * written before it keep their new values.
 */
#include "flags/flags.h"

namespace flags {

// The default is written here, so the target has a value even without a Parse. The pointer is kept
// and must stay valid for as long as Parse may run.
void FlagSet::String(std::string name, std::string default_value, std::string usage, std::string* target) {
  *target = default_value;
  flags_[std::move(name)] = Flag{std::move(default_value), std::move(usage), target};
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult result;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: stop
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++i;
        break;
      }  // "--" ends the options
      dashes = 2;
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      result.outcome = ParseOutcome::kError;
      result.error = "bad flag syntax: " + std::string(arg);
      return result;
    }
    // The split is at the first "=", so "-a=b=c" gives the name "a" and the value "b=c".
    std::string name(body.substr(0, body.find('=')));
    bool has_value = body.find('=') != std::string_view::npos;
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        result.outcome = ParseOutcome::kHelp;
        return result;
      }
      result.outcome = ParseOutcome::kError;
      result.error = "flag provided but not defined: -" + name;
      return result;
    }
    std::string value;
    if (has_value) {
      value = std::string(body.substr(body.find('=') + 1));
    } else if (i + 1 < args.size()) {
      // Taken even if it starts with "-"; the extra ++i keeps the loop from reading it again as an
      // option.
      value = args[++i];
    } else {
      result.outcome = ParseOutcome::kError;
      result.error = "flag needs an argument: -" + name;
      return result;
    }
    *it->second.target = std::move(value);
  }
  result.rest.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return result;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + " string\n    \t" + flag.usage;
    if (!flag.default_value.empty()) out += " (default \"" + flag.default_value + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace flags
