#include "commands.h"

namespace release {

int publish(const Args&) { return 1; }  // to be written

}  // namespace release
