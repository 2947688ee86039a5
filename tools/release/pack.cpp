#include "archive.h"
#include "commands.h"

namespace release {

// pack: the bundle folder as a reproducible archive (pack_to_file).
int pack(const Options& options) {
  pack_to_file(options.positionals()[0], options.positionals()[1]);
  return 0;
}

}  // namespace release
