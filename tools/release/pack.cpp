#include "commands.h"

namespace release {

int pack(const Args&) { return 1; }  // to be written

}  // namespace release
