// korvalin-release: the maintainers' tool for keys, archives, signatures and
// the static update-server tree.
#include <iostream>
#include <string>

#include "commands.h"

namespace {

// Reads the command's arguments and runs it: usage mistakes exit with 2 and
// the command's usage, failed work with 1 and its reason.
int run(const release::Command& command, const release::Args& args) {
  try {
    const release::Options options = release::parse_options(args, command.options);
    if (options.help()) {
      std::cout << release::usage(command);
      return 0;
    }
    return command.run(options);
  } catch (const release::UsageError& e) {
    if (*e.what() != '\0') std::cerr << e.what() << "\n";
    std::cerr << release::usage(command);
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "korvalin-release: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc < 2 ? "" : argv[1];
  if (name == "--help" || name == "-h") {
    std::cout << release::overview();
    return 0;
  }
  const release::Command* command = release::find_command(name);
  if (command == nullptr) {
    std::cerr << release::overview();
    return 2;
  }
  return run(*command, release::Args(argv + 2, argv + argc));
}
