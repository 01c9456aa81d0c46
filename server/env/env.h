// Start-up reading of the settings: the .env file, the environment and the
// command line, with the defaults and derived values, into keyvane::constants.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace keyvane::env {

// Why start-up must stop: the text for the error output and the exit status.
struct Stop {
  int status = 2;
  std::string message;
  bool log_line = true;  // written as a standard log line (false: written as is)
};

// Fills every setting from the working directory's .env file, the process
// environment and `args` (the command line without the program name).
// Returns the reason to stop when a mandatory setting is missing, an option is
// malformed, or the option list was asked for; writes nothing of its own but
// the "Error loading .env file" log line. Not safe to run concurrently.
// With `rest`, the arguments after the options (a command such as "users
// export") are put there.
std::optional<Stop> LoadSettings(const std::vector<std::string>& args,
                                 std::vector<std::string>* rest = nullptr);

// LoadSettings for the program: writes the stop reason and ends the process.
// Returns the arguments after the options.
std::vector<std::string> InitEnv(int argc, char** argv);

// Called by LoadSettings at its command-line step; exposed for tests.
std::optional<Stop> ParseArgs(const std::vector<std::string>& args, std::vector<std::string>* rest = nullptr);

}  // namespace keyvane::env
