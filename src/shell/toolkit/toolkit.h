// The web-view window toolkit: native windows whose content is an HTML
// string or a page of the running bundle (app://bundle/...). The shell uses
// it for its own windows and hands it to bundles.
//
// Threads: run() belongs to the main thread. Every other operation may be
// called from any thread, before, during or after run(); calls from other
// threads are carried to the GUI loop and wait there for their result. After
// the GUI loop has ended, create_window() yields a window that is never shown,
// evaluate_js() answers nullopt and the other calls do nothing, so late
// callers neither block nor fail. Window callbacks (closed, closing, loaded)
// run on the GUI thread and must not throw; bridge handlers are called on the
// GUI thread too and must hand slow work to a thread of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/toolkit/dialogs.h"
#include "shell/toolkit/menus.h"

namespace shell::toolkit {

// The answer to one call from the page: `ok` with the result as JSON text,
// or not `ok` with an error message that the page's promise rejects with.
// Call it exactly once, from any thread.
using BridgeReply = std::function<void(bool ok, const std::string& json_or_message)>;

// A call from the window's own page: the method name and its arguments as
// the JSON text of an array.
using BridgeHandler =
    std::function<void(const std::string& method, const std::string& args_json, BridgeReply reply)>;

// Window placement, size and state: sizes are the content area's, positions
// the outer frame's top-left corner, both in logical pixels.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};
// What the window system shows of a window. A hidden window is hidden
// whatever else it is; a minimised one is minimised even when it would be
// full screen or maximised once shown again.
enum class WindowState { NORMAL, MINIMIZED, MAXIMIZED, FULLSCREEN, HIDDEN };
// The bundle API's name of `state`: "normal", "minimized", ...
const char* state_name(WindowState state);
// The largest width or height a window may be given: what the X11 protocol
// can carry, and more than any screen has.
inline constexpr int MAX_WINDOW_EXTENT = 32767;

struct WindowSpec {
  std::string title;
  std::string html;  // the content, unless `url` is given
  int width = 800;
  int height = 600;
  bool resizable = true;
  std::string background_color = "#FFFFFF";
  std::string url{};       // an app://bundle/ URL to show instead of `html`
  bool debug = false;      // enables the web inspector
  BridgeHandler bridge{};  // answers window.korvalin.api calls; empty: every call rejects

  // Window placement, size and state.
  std::optional<Position> position{};  // none: centred on the screen
  std::optional<Size> min_size{};      // none: the window system's own limit
  bool hidden = false;                 // made hidden; show() shows it
  bool fullscreen = false;
  bool maximized = false;
  bool on_top = false;  // kept above other windows
};

// Identifies a window for the life of its toolkit; ids are never reused.
using WindowId = std::uint64_t;

// A script passed to evaluate_js() threw; what() is the JavaScript error's message.
class JavascriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // Creates and shows a window. Throws std::invalid_argument when spec.url
  // is given and is not an app://bundle/ URL.
  virtual WindowId create_window(const WindowSpec& spec) = 0;

  // Calls `callback` (no arguments) once the window has closed, whether the
  // user closed it or destroy() did. Subscribing to a window that is already
  // gone does nothing.
  virtual void on_closed(WindowId window, std::function<void()> callback) = 0;

  // Calls `callback` each time the window's content has finished loading.
  // The first subscriber of a window whose first load finished before anyone
  // listened is called once for that load too, so that subscribing right
  // after create_window() never misses it.
  virtual void on_loaded(WindowId window, std::function<void()> callback) = 0;

  // Calls `callback` when the user asks to close the window; a callback that
  // returns false keeps it open. destroy() does not ask.
  virtual void on_closing(WindowId window, std::function<bool()> callback) = 0;

  // Closes the window; its closed callbacks run. Unknown or closed: no-op.
  virtual void destroy(WindowId window) = 0;

  // Closes every open window as destroy() does, none of them asked; the
  // loop then ends as after the last window's close.
  virtual void destroy_all() = 0;

  // Changes the window's title. Unknown or closed: no-op.
  virtual void set_title(WindowId window, const std::string& title) = 0;

  // Replaces the window's content with `html`. Unknown or closed: no-op.
  virtual void load_html(WindowId window, const std::string& html) = 0;

  // Shows an app://bundle/ page in the window; throws std::invalid_argument
  // for any other URL. Unknown or closed window: no-op.
  virtual void load_url(WindowId window, const std::string& url) = 0;

  // Runs `script` in the window's page, after a load in progress has
  // finished, and returns its completion value as JSON text; nullopt when the
  // value is undefined or has no JSON form, and when the window is unknown or
  // closes first. Throws JavascriptError when the script throws. On the GUI
  // thread (inside a window callback) it runs the loop while it waits.
  virtual std::optional<std::string> evaluate_js(WindowId window, const std::string& script) = 0;

  // Runs the GUI loop until the last window has closed (at once when none is
  // open). With `start`, runs it once on a worker thread named "boot" beside
  // the loop; run() returns only after `start` has returned too. Exceptions
  // escaping `start` are logged and swallowed.
  virtual void run(std::function<void()> start = {}) = 0;

  // Window placement, size and state. Any thread, like every call above:
  // an unknown or closed window (or an ended loop) reads nullopt, and the
  // other calls do nothing. Reads give what the window system last reported;
  // a change asked for shows there once the window system has made it (the
  // callbacks below tell when). Sizes must be positive and at most
  // MAX_WINDOW_EXTENT, else std::invalid_argument, before any GUI work;
  // create_window() checks spec's sizes the same way.
  virtual std::optional<Size> size(WindowId window) = 0;
  virtual std::optional<Position> position(WindowId window) = 0;
  virtual std::optional<WindowState> state(WindowId window) = 0;
  virtual void resize(WindowId window, int width, int height) = 0;
  virtual void move(WindowId window, int x, int y) = 0;
  // The window is never made smaller than this (larger if it is now).
  virtual void set_min_size(WindowId window, int width, int height) = 0;
  virtual void minimize(WindowId window) = 0;
  virtual void maximize(WindowId window) = 0;
  // Back to normal from minimised, maximised or full screen. A hidden
  // window stays hidden: show() shows it.
  virtual void restore(WindowId window) = 0;
  virtual void set_fullscreen(WindowId window, bool on) = 0;
  // A hidden window reads HIDDEN as soon as hide() has returned.
  virtual void hide(WindowId window) = 0;
  virtual void show(WindowId window) = 0;
  // Raises the window (from minimised too) and gives it the keyboard focus;
  // a hidden window stays hidden.
  virtual void focus(WindowId window) = 0;
  virtual void set_on_top(WindowId window, bool on) = 0;
  // Called on the GUI thread with the new size, position or state whenever
  // the window system reports a change: at most once per frame while the
  // user drags, and always with the final value at the end.
  virtual void on_resized(WindowId window, std::function<void(Size)> callback) = 0;
  virtual void on_moved(WindowId window, std::function<void(Position)> callback) = 0;
  virtual void on_state_changed(WindowId window, std::function<void(WindowState)> callback) = 0;
  // Native dialogs (dialogs.h), modal to `window`; they wait for the user.
  // Each checks its arguments first and throws std::invalid_argument (see
  // checked_request()) before anything is shown. On the GUI thread (inside
  // a window callback) they run the loop while they wait, as evaluate_js()
  // does. The window's dialogs show one after another. A dialog whose window
  // closes, an unknown or closed window, and any call once the loop has
  // ended answer "cancelled": no paths, nullopt, cancel (no for YES_NO).
  // The chosen absolute paths; one at most unless `dialog.multiple`.
  virtual std::vector<std::string> open_file_dialog(WindowId window,
                                                    const OpenFileDialog& dialog) = 0;
  // The path to write; the user has agreed to replace it if it exists.
  virtual std::optional<std::string> save_file_dialog(WindowId window,
                                                      const SaveFileDialog& dialog) = 0;
  virtual std::optional<std::string> folder_dialog(WindowId window, const FolderDialog& dialog) = 0;
  virtual MessageAnswer message_dialog(WindowId window, const MessageDialog& dialog) = 0;
  // Events from the program to the page.
  //
  // Sends the event `name` with `payload_json` (JSON text) to the window's
  // own top document, whose window.korvalin.on(name, ...) handlers get the
  // payload. Returns at once, without waiting for the GUI loop. Events to one
  // window arrive in the order they were emitted; one emitted before the page
  // has loaded, or while a load is in progress, arrives once it has loaded.
  // Throws std::invalid_argument for an empty name, a payload that is no JSON
  // text, or either not UTF-8. Unknown or closed window, or after the loop:
  // nothing happens.
  virtual void emit(WindowId window, const std::string& name, const std::string& payload_json) = 0;
  // Menus and files dropped on a window.
  //
  // Puts `menu` on the window as its menu bar, in place of the one it had;
  // nullopt removes the bar. The whole menu is checked first (see
  // check_menu_bar()): std::invalid_argument leaves the window's menu as it
  // was. An item's callback runs on the GUI thread when the user picks it or
  // presses its shortcut while the window has the focus; it must not block,
  // and what it throws is logged. Unknown or closed window, or after the
  // loop: nothing happens.
  virtual void set_menu(WindowId window, const std::optional<MenuBarSpec>& menu) = 0;
  // Calls `callback` on the GUI thread with the absolute paths of the local
  // files the user drops on the window, in the order of the drop; anything
  // else dropped is ignored. A drop never changes the window's page.
  virtual void on_files_dropped(WindowId window,
                                std::function<void(std::vector<std::string>)> callback) = 0;
  // The second start: another start of the shell for the same data folder
  // found this one running and asked it to come forward.
  //
  // Calls `callback` (no arguments) on the GUI thread at each second start;
  // it must not block, and what it throws is logged. Subscribers stay for
  // the toolkit's life.
  virtual void on_second_start(std::function<void()> callback) = 0;
  // A second start has asked for this shell: calls every subscriber once or,
  // with none, focuses the open window that most recently had the focus (the
  // most recently made one when none has had it yet); no open window:
  // nothing. Returns at once, without waiting for the GUI loop; after the
  // loop nothing happens.
  virtual void second_start() = 0;
  // The clipboard: the desktop's ordinary one, that copy and paste use.
  //
  // The text on the clipboard, whichever program put it there; nullopt when
  // it holds no text (nothing, or only an image or files) and once the loop
  // has ended. It waits for the program that holds the clipboard to answer;
  // on the GUI thread (inside a window callback) it runs the loop while it
  // waits, as evaluate_js() does.
  virtual std::optional<std::string> clipboard_text() = 0;
  // Puts `text` on the clipboard in place of what it held. Other programs
  // can paste it while the loop runs; when the loop ends it is handed to the
  // desktop's clipboard keeper, where there is one. Throws
  // std::invalid_argument for text that is no UTF-8 or holds a NUL byte,
  // before any GUI work, and when the text is larger than the platform's
  // clipboard can carry. After the loop: nothing happens.
  virtual void set_clipboard_text(const std::string& text) = 0;
};

// The real backend: GTK 3 with WebKitGTK. Initialises GTK; throws
// std::runtime_error when no display can be opened. Main thread.
std::unique_ptr<Toolkit> make_gtk_toolkit();

// The platform's own backend, picked by the build (gtk/native_gtk.cpp on Linux;
// WebView2 on Windows and WKWebView on macOS are still to come). Initialises
// it; throws std::runtime_error when no display can be opened. Main thread.
std::unique_ptr<Toolkit> make_native_toolkit();

// Lasting web storage: where the pages of app://bundle/ keep localStorage,
// IndexedDB and cookies across starts and bundle versions (`data`), and where
// the web engine keeps its cache (`cache`). A toolkit made without it keeps
// nothing once the process ends. The web engine's storage belongs to the
// process: the first toolkit made decides it, and a later one asking for
// other folders throws std::logic_error. Only the process that holds the
// single-instance lock may ask for the data folder's storage.
struct WebStorage {
  std::filesystem::path data;
  std::filesystem::path cache;
  bool operator==(const WebStorage&) const = default;
};
std::unique_ptr<Toolkit> make_gtk_toolkit(const WebStorage& storage);
std::unique_ptr<Toolkit> make_native_toolkit(const WebStorage& storage);

}  // namespace shell::toolkit
