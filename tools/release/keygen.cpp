#include "commands.h"

namespace release {

int keygen(const Args&) { return 1; }  // to be written

}  // namespace release
