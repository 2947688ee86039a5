// The web-view window toolkit: native windows whose content is an HTML
// string. The shell uses it for its own windows and hands it to bundles.
//
// Threads: run() belongs to the main thread. Every other operation may be
// called from any thread, before, during or after run(); calls from other
// threads are carried to the GUI loop and wait there for their result. After
// the GUI loop has ended, create_window() yields a window that is never shown
// and destroy() does nothing, so late callers neither block nor fail.
// Closed-event callbacks run on the GUI thread and must not throw.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace toolkit {

struct WindowSpec {
  std::string title;
  std::string html;
  int width = 800;
  int height = 600;
  bool resizable = true;
  std::string background_color = "#FFFFFF";
};

// Identifies a window for the life of its toolkit; ids are never reused.
using WindowId = std::uint64_t;

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // Creates and shows a window.
  virtual WindowId create_window(const WindowSpec& spec) = 0;

  // Calls `callback` (no arguments) once the window has closed, whether the
  // user closed it or destroy() did. Subscribing to a window that is already
  // gone does nothing.
  virtual void on_closed(WindowId window, std::function<void()> callback) = 0;

  // Closes the window; its closed callbacks run. Unknown or closed: no-op.
  virtual void destroy(WindowId window) = 0;

  // Runs the GUI loop until the last window has closed (at once when none is
  // open). With `start`, runs it once on a worker thread named "boot" beside
  // the loop; run() returns only after `start` has returned too. Exceptions
  // escaping `start` are logged and swallowed.
  virtual void run(std::function<void()> start = {}) = 0;
};

// The real backend: GTK 3 with WebKitGTK. Initialises GTK; throws
// std::runtime_error when no display can be opened. Main thread.
std::unique_ptr<Toolkit> make_gtk_toolkit();

// The platform's own backend, picked by the build (native_gtk.cpp on Linux;
// WebView2 on Windows and WKWebView on macOS are still to come). Initialises
// it; throws std::runtime_error when no display can be opened. Main thread.
std::unique_ptr<Toolkit> make_native_toolkit();

}  // namespace toolkit
