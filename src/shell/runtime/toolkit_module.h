// The toolkit's Python face, the bundle API of shell version 1:
//
//   create_window(title, html=None, width, height, resizable,
//                 background_color, *, url=None, js_api=None,
//                 debug=False) -> Window   # the defaults are WindowSpec's
//   Window.destroy() / set_title(title) / load_html(html) / load_url(url)
//   Window.evaluate_js(script) -> value          # JavascriptError when it throws
//   Window.on_closed(callback) / on_loaded(callback) / on_closing(callback)
//   open_external(url)                           # http, https, mailto
//
// Importable as the module "korvalin_toolkit"; the same module object is what
// launch() receives. Every call may come from any Python thread; the GIL is
// released while the call waits for the GUI loop. Window callbacks run on the
// GUI thread; js_api methods run on worker threads ("bridge", reused).
// docs/bundle-api.md is the bundle author's description of all of it.
#pragma once

#include <filesystem>

#include <pybind11/pybind11.h>

#include "shell/toolkit/toolkit.h"

namespace shell::runtime {

inline constexpr const char* TOOLKIT_MODULE = "korvalin_toolkit";

// Makes `toolkit` the one the Python face drives (it must outlive every Python
// use of it) and returns the module object. GIL held.
pybind11::module_ bind_toolkit(shell::toolkit::Toolkit& toolkit);

// Makes `folder` the one app://bundle/ URLs serve from: the folder of the
// bundle that is about to be launched. Any thread.
void serve_bundle_folder(const std::filesystem::path& folder);

}  // namespace shell::runtime
