/*
 * Reads a command line in one pass against the command's declaration, sorting arguments into
 * flags, values and positionals. Mistakes are held back until the pass ends, so that a later
 * request for help can still win; only then is the result checked for missing arguments. The
 * accessors rely on that check and treat an undeclared name as a programming error.
 */
#include "options.h"

#include <algorithm>
#include <utility>

namespace release {
namespace {

bool declared(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "A is required", "A and B are required", "A, B and C are required".
std::string required_message(const std::vector<std::string_view>& missing) {
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) names += i + 1 == missing.size() ? " and " : ", ";
    names += missing[i];
  }
  return names + (missing.size() == 1 ? " is required" : " are required");
}

void check_complete(const Options& options, const OptionSpec& spec) {
  std::vector<std::string_view> missing;
  for (std::string_view name : spec.required)
    if (!options.value(name)) missing.push_back(name);
  // Names one entry per missing positional, after the missing options. A spec with min_positionals
  // above 0 must name at least one positional, or size() - 1 wraps round.
  for (std::size_t i = options.positionals().size(); i < spec.min_positionals; ++i)
    missing.push_back(spec.positionals[std::min(i, spec.positionals.size() - 1)]);
  if (!missing.empty()) throw UsageError(required_message(missing));
}

}  // namespace

std::optional<std::string> Options::value(std::string_view name) const {
  if (!declared(_spec.values, name)) throw std::logic_error("no value option " + std::string(name));
  const auto it = _values.find(name);
  if (it == _values.end()) return std::nullopt;
  return it->second;
}

const std::string& Options::required(std::string_view name) const {
  if (!declared(_spec.required, name))
    throw std::logic_error("no required option " + std::string(name));
  // Not tested against end(): check_complete() has ensured the entry, except after --help, so
  // callers must look at help() first.
  return _values.find(name)->second;
}

bool Options::flag(std::string_view name) const {
  if (!declared(_spec.flags, name)) throw std::logic_error("no flag " + std::string(name));
  return _flags.contains(name);
}

Options parse_options(const Args& args, const OptionSpec& spec) {
  Options options(spec);
  if (args.empty() && (!spec.required.empty() || spec.min_positionals > 0)) throw UsageError("");
  // The first mistake is reported, unless --help comes later: asking for
  // the usage of a command line gone wrong is what --help is for.
  std::optional<std::string> mistake;
  const auto note = [&](std::string text) {
    if (!mistake) mistake = std::move(text);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Returns before check_complete(), with only the arguments read so far.
      options._help = true;
      return options;
    }
    if (declared(spec.flags, arg)) {
      if (!options._flags.insert(arg).second) note(arg + " given twice");
    } else if (declared(spec.values, arg)) {
      if (options._values.contains(arg)) note(arg + " given twice");
      else if (i + 1 >= args.size()) note(arg + " needs a value");
      else options._values.emplace(arg, args[i + 1]);
      // Skips the value even for a repeated option: in "--key a --key b", b is not mistaken for a
      // positional and a is kept.
      ++i;
    } else if ((arg.starts_with("-") && arg != "-") ||
               options._positionals.size() >= spec.max_positionals) {
      note("unexpected argument '" + arg + "'");
    } else {
      options._positionals.push_back(arg);
    }
  }
  // Comes before the completeness check, so a misspelt option is reported itself, not the required
  // one it leaves missing.
  if (mistake) throw UsageError(*mistake);
  check_complete(options, spec);
  return options;
}

}  // namespace release
