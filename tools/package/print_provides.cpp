// Prints the facilities guaranteed to bundles as JSON, so that the packaging
// tools and the package check work from the shell's own lists:
//   {"stdlib": [...], "windows_only": [...], "collected": [...]}
#include <iostream>

#include <nlohmann/json.hpp>

#include "shell/runtime/provides.h"

namespace {

template <typename List>
nlohmann::json names(const List& list) {
  nlohmann::json out = nlohmann::json::array();
  for (std::string_view name : list) out.push_back(std::string(name));
  return out;
}

}  // namespace

int main() {
  nlohmann::json provides = {
      {"stdlib", names(shell::runtime::STDLIB)},
      {"windows_only", names(shell::runtime::WINDOWS_ONLY)},
      {"collected", names(shell::runtime::COLLECTED)},
  };
  std::cout << provides.dump(2) << "\n";
  return 0;
}
