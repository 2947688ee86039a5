#include "commands.h"

namespace release {

int sign(const Args&) { return 1; }  // to be written

}  // namespace release
