// The release tool's command line, read in one place: each command declares
// what it takes and receives the values, so that every command reports a
// mistake the same way. Release side only; single-threaded use.
//
// Written by hand rather than with getopt_long or a parser library: the
// messages, the exit status and the usage that follows them are what scripts
// and the docs rely on, and the rules are few (no option clusters, no
// "--name=value", "-" a file name); a library would bring its own wording.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace release {

using Args = std::vector<std::string>;

// What a command takes. A value option (--key PEM) takes the next argument
// whatever it holds, so "--min-shell -1" reaches the command's own check. Any
// other argument that starts with "-" (except "-" alone, a file name for
// standard input) is an option, and --help and -h ask for the usage.
struct OptionSpec {
  std::vector<std::string_view> values;    // --key PEM
  std::vector<std::string_view> required;  // those of `values` that must be given
  std::vector<std::string_view> flags;     // --promote
  // The positionals' names for the messages, in order; when more may be
  // given than there are names, the last name stands for the rest.
  std::vector<std::string_view> positionals;
  std::size_t min_positionals = 0;
  std::size_t max_positionals = 0;
};

// A command line that does not fit the command: the one line that says why
// (empty when the command was given nothing at all). The tool prints it and
// the command's usage on standard error and exits with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The arguments of one command, read by parse_options().
class Options {
 public:
  explicit Options(OptionSpec spec) : _spec(std::move(spec)) {}

  // True when --help or -h was given; then nothing else is to be trusted.
  bool help() const { return _help; }
  // The value of a declared value option, if given. Throws std::logic_error
  // for a name the command did not declare (a typo in the tool, not the
  // user's mistake).
  std::optional<std::string> value(std::string_view name) const;
  // The value of a required option (parse_options() made sure it is there).
  const std::string& required(std::string_view name) const;
  // Whether a declared flag was given. Throws std::logic_error as value().
  bool flag(std::string_view name) const;
  const std::vector<std::string>& positionals() const { return _positionals; }

 private:
  friend Options parse_options(const Args& args, const OptionSpec& spec);

  OptionSpec _spec;
  bool _help = false;
  std::map<std::string, std::string, std::less<>> _values;
  std::set<std::string, std::less<>> _flags;
  std::vector<std::string> _positionals;
};

// Reads `args` (the arguments after the command's name) as `spec` declares;
// --help or -h anywhere (but as an option's value) asks for the usage and
// wins over any mistake. Throws UsageError with the first mistake: "X needs a value", "X given
// twice", "unexpected argument 'X'", or what is missing ("--key and ARCHIVE
// are required"); with an empty message when a command that needs arguments
// got none.
Options parse_options(const Args& args, const OptionSpec& spec);

}  // namespace release
