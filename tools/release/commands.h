// The release tool's commands and the one table that names them: main.cpp
// dispatches through it and prints its overview from it, and each command's
// usage comes from its row, so no synopsis is written twice. Each command
// takes its arguments as parse_options() read them against its row's
// OptionSpec and returns the process exit status; it throws UsageError for a
// command line that does not fit and std::runtime_error when the work fails.
// Release side only; single-threaded use.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "options.h"

namespace release {

int keygen(const Options& options);
int certify(const Options& options);
int public_key(const Options& options);
int pack(const Options& options);
int sign(const Options& options);
int publish(const Options& options);
int adoption(const Options& options);

struct Command {
  std::string_view name;
  int (*run)(const Options&);
  OptionSpec options;
  std::string_view synopsis;  // what follows the name on the usage line
  std::string_view summary;   // the overview's words for it (lines apart by "\n")
  std::string_view help;      // what --help prints after the usage line
};

// Every command, in the overview's order.
std::span<const Command> commands();

// The command called `name`, or nullptr.
const Command* find_command(std::string_view name);

// "usage: korvalin-release NAME SYNOPSIS", wrapped at 80 columns, then the
// command's help.
std::string usage(const Command& command);

// Every command's synopsis and summary, for a missing or unknown command.
std::string overview();

}  // namespace release
