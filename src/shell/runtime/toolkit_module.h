// The toolkit's Python face, the bundle API of shell version 1:
//
//   toolkit.create_window(title, html, width=800, height=600, resizable=True,
//                         background_color="#FFFFFF") -> Window
//   Window.destroy()
//   Window.on_closed(callback)        # callback takes no arguments
//
// Importable as the module "korvalin_toolkit"; the same module object is what
// launch() receives. Every call may come from any Python thread; the GIL is
// released while the call waits for the GUI loop.
#pragma once

#include <pybind11/pybind11.h>

#include "shell/toolkit/toolkit.h"

namespace runtime {

inline constexpr const char* TOOLKIT_MODULE = "korvalin_toolkit";

// Makes `toolkit` the one the Python face drives (it must outlive every Python
// use of it) and returns the module object. GIL held.
pybind11::module_ bind_toolkit(toolkit::Toolkit& toolkit);

}  // namespace runtime
