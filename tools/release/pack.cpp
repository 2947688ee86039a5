#include "archive.h"
#include "commands.h"

namespace release {

// pack BUNDLE_DIR OUT.zip
int pack(const Options& options) {
  pack_to_file(options.positionals()[0], options.positionals()[1]);
  return 0;
}

}  // namespace release
