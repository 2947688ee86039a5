// Linux's native toolkit is the GTK/WebKitGTK backend.

#include "shell/toolkit/toolkit.h"

namespace shell::toolkit {

std::unique_ptr<Toolkit> make_native_toolkit() { return make_gtk_toolkit(); }

}  // namespace shell::toolkit
