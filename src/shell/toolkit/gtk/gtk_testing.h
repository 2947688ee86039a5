// Test hooks of the GTK/WebKit backend. The shell itself never uses these;
// tests drive the real windows with them. Internal to the toolkit.
#pragma once

#include <string>

#include "shell/toolkit/toolkit.h"

namespace shell::toolkit::gtk_testing {

// Closes `window` as the user would with the window's close button, on the
// GUI thread (the call waits for it like every other toolkit call). `toolkit`
// must come from make_gtk_toolkit(). Unknown or closed window: no-op.
void close_as_user(Toolkit& toolkit, WindowId window);

// Whether the page of `window` has finished its first load. False for an
// unknown or closed window. Any thread.
bool page_loaded(Toolkit& toolkit, WindowId window);

// The bridge secret of the document `window` shows now, so that a test can
// play a page that stole it. Empty for an unknown or closed window. Any thread.
std::string bridge_secret(Toolkit& toolkit, WindowId window);

// Starts `script` in the script world of the bridge (the only one with the
// engine's bridge channel) of the top frame of `window`, so that a test can
// post on the channel as only the bridge script could; its value is dropped,
// and it reports through the shared document. Unknown or closed window:
// no-op. Any thread.
void evaluate_in_bridge_world(Toolkit& toolkit, WindowId window, const std::string& script);

}  // namespace shell::toolkit::gtk_testing
