#include <iostream>

#include "archive.h"
#include "commands.h"

namespace release {

// pack BUNDLE_DIR OUT.zip
int pack(const Args& args) {
  if (args.size() != 2 || args[0].starts_with("-") || args[1].starts_with("-")) {
    std::cerr << "usage: korvalin-release pack BUNDLE_DIR OUT.zip\n";
    return 2;
  }
  pack_to_file(args[0], args[1]);
  return 0;
}

}  // namespace release
