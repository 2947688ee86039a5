// The seam between the toolkit's engine-neutral core (window_host.h) and one
// web engine. An adapter implements NativeWindows: it creates, loads,
// evaluates, posts, and reports what its engine does through WindowEvents.
// Everything else, the cross-thread calls, evaluation bookkeeping, the bridge
// protocol, callbacks and navigation decisions, lives in the core, so that a
// second engine costs an adapter and never a copy of them. Internal to the
// toolkit.
//
// Threads: every member runs on the GUI thread, except post(), which any
// thread may call. WindowEvents are called by the adapter on the GUI thread,
// from its engine's handlers; none of them throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/toolkit/dialogs.h"
#include "shell/toolkit/menus.h"
#include "shell/toolkit/toolkit.h"

namespace shell::toolkit {

// What a script evaluation came to: `error` set when the script threw (the
// JavaScript error's message alone), otherwise `json`, the JSON text of its
// value, or nullopt for a value without a JSON form or undefined.
struct ScriptResult {
  std::optional<std::string> json;
  std::optional<std::string> error;
};

// Receives a ScriptResult once, on the GUI thread.
using ScriptDone = std::function<void(ScriptResult)>;

// Receives the clipboard's text once, on the GUI thread: shared, because a
// clipboard may hold a great deal of text and it is handed on uncopied;
// nullptr when the clipboard holds no text.
using ClipboardDone = std::function<void(std::shared_ptr<std::string>)>;

// What the engine reports about a window the core created.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // A load began (report it as soon as the adapter itself starts one, too:
  // a script evaluated before the engine's own report must wait for it).
  virtual void load_started(WindowId window) = 0;
  // A new document now fills the top frame; it carries the bridge script
  // last given to set_bridge_script().
  virtual void document_committed(WindowId window) = 0;
  // The top frame's load has finished.
  virtual void load_finished(WindowId window) = 0;
  // The user asked to close the window; false keeps it open.
  virtual bool close_requested(WindowId window) = 0;
  // The native window is gone, however it went. Report it exactly once.
  virtual void window_destroyed(WindowId window) = 0;
  // A real button or key press on the window's page.
  virtual void user_gesture(WindowId window) = 0;
  // Whether a navigation of the window or of a frame in it may go ahead;
  // `new_window` for a request of another window, `link_click` for a link
  // the user clicked. Links meant for the user's own programs go there.
  virtual bool navigation_allowed(WindowId window, const std::string& uri, bool new_window,
                                  bool link_click) = 0;
  // Whether a response may be shown: `main_document` when it would replace
  // the window's own document, `showable` when the engine can show it.
  virtual bool response_allowed(WindowId window, const std::string& uri, bool main_document,
                                bool showable) = 0;
  // The window's page started a download, which the adapter has cancelled.
  virtual void download_refused(WindowId window, const std::string& uri) = 0;
  // A message the page posted on the bridge channel (empty when it was no
  // string), while the top frame showed `page_url`. The core answers it
  // exactly once through answer_call(), refuse_call() or drop_call() with
  // the adapter's own number `call`, possibly later.
  virtual void bridge_message(WindowId window, std::string_view text, const std::string& page_url,
                              std::uint64_t call) = 0;

  // Window placement, size and state.
  // The window's content size or outer position changed, or both: at most
  // once per frame (the adapter coalesces its engine's reports), always
  // once more with the final values, and once from create() with the first
  // ones. The core passes on only what changed.
  virtual void geometry_changed(WindowId window, Size size, Position position) = 0;
  // The window system's state of the window, whenever it may have changed.
  virtual void state_changed(WindowId window, WindowState state) = 0;
  // Menus and files dropped on a window.
  // The user picked the menu item `item` of the bar last given to set_menu(),
  // by pointer, keyboard or shortcut.
  virtual void menu_item_activated(WindowId window, std::uint64_t item) = 0;
  // The user dropped files from outside on the window: their absolute local
  // paths, in order (never empty). The adapter keeps every drop from
  // outside away from the page.
  virtual void files_dropped(WindowId window, std::vector<std::string> paths) = 0;
  // The second start.
  // The window got the keyboard focus of the window system.
  virtual void focused(WindowId window) = 0;
};

class NativeWindows {
 public:
  virtual ~NativeWindows() = default;

  // Where events go; called once by the core, before anything else.
  virtual void attach(WindowEvents& events) = 0;

  // Creates and shows window `id` as `spec` says, with `bridge_script`
  // installed for its top-frame documents, and starts loading spec.url or
  // spec.html (inline HTML gets no base URL).
  virtual void create(WindowId id, const WindowSpec& spec, const std::string& bridge_script) = 0;
  virtual void set_title(WindowId id, const std::string& title) = 0;
  virtual void load_html(WindowId id, const std::string& html) = 0;
  virtual void load_url(WindowId id, const std::string& url) = 0;
  // Takes the window down at once, without asking; window_destroyed is
  // reported before this returns. Unanswered bridge calls are dropped.
  virtual void destroy(WindowId id) = 0;

  // Ends the window's page at once, every frame and script in it (the
  // engine's process for it, where it has one), and leaves the window open
  // and empty until the next load. Never called from inside an event the
  // adapter reports.
  virtual void end_page(WindowId id) = 0;

  // Runs `script` in the window's top frame now; `done` gets its result.
  virtual void evaluate(WindowId id, const std::string& script, ScriptDone done) = 0;

  // The bridge: a JavaScript expression whose value is a function that posts
  // a string on the bridge channel and returns a promise of the answer's text.
  virtual std::string bridge_post_function() const = 0;
  // Replaces the script installed for documents that commit from now on.
  virtual void set_bridge_script(WindowId id, const std::string& script) = 0;
  // Resolves the page's promise of `call` with the text `answer`. The window
  // may have closed meanwhile: an adapter whose engine let go of the call
  // ignores the answer.
  virtual void answer_call(WindowId id, std::uint64_t call, const std::string& answer) = 0;
  // Rejects the page's promise of `call` with `message`.
  virtual void refuse_call(WindowId id, std::uint64_t call, const std::string& message) = 0;
  // Forgets `call` unanswered: its document is gone.
  virtual void drop_call(WindowId id, std::uint64_t call) = 0;

  // Schedules `task` on the GUI loop. Any thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs the loop until quit_loop().
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // Runs one turn of the loop, waiting for work: a GUI-thread caller that
  // waits for an answer keeps the loop going with it.
  virtual void iterate() = 0;

  // Window placement, size and state: the window system's own calls, on an
  // open window. create() applies spec's position (centring without one),
  // min_size, hidden, fullscreen, maximized and on_top.
  virtual void resize(WindowId id, Size size) = 0;
  virtual void move(WindowId id, Position position) = 0;
  virtual void set_min_size(WindowId id, Size size) = 0;
  virtual void minimize(WindowId id) = 0;
  virtual void maximize(WindowId id) = 0;
  virtual void restore(WindowId id) = 0;
  virtual void set_fullscreen(WindowId id, bool on) = 0;
  virtual void hide(WindowId id) = 0;
  virtual void show(WindowId id) = 0;
  virtual void focus(WindowId id) = 0;
  virtual void set_on_top(WindowId id, bool on) = 0;
  // Native dialogs (dialogs.h). Shows `request` modal to window `id` and
  // returns at once; `done` gets what the user did, exactly once, unless
  // close_dialog() came first (then never). The core calls it only for an
  // open window without a dialog on show; `done` may show the next one, so
  // the adapter forgets its dialog before it calls `done`.
  virtual void show_dialog(WindowId id, const DialogRequest& request, DialogDone done) = 0;
  // Takes the window's dialog down at once, without calling its `done`;
  // nothing when none is on show. Called from window_destroyed too.
  virtual void close_dialog(WindowId id) = 0;
  // Events to the page.
  //
  // Hands `event` (the JSON text page_event() made) to the page's half of
  // the bridge in the window's top document, and never to a frame; the core
  // calls it only once that document has loaded. Delivered in call order.
  virtual void deliver_event(WindowId id, const std::string& event) = 0;
  // Menus.
  //
  // Shows `menu` as the window's menu bar, above its page, with each item's
  // shortcut active while the window has the focus; nullptr removes the bar
  // and its shortcuts, and the page takes its room again. Labels are plain
  // text. The core calls it only for an open window, with a checked bar.
  virtual void set_menu(WindowId id, const MenuBar* menu) = 0;
  // The clipboard.
  //
  // Asks the desktop's clipboard for its text and returns at once; `done`
  // gets it, or nullopt when the clipboard holds no text, once, on the GUI
  // thread, possibly before this returns. A loop that stops first may never
  // call it: the core answers such a read itself.
  virtual void request_clipboard_text(ClipboardDone done) = 0;
  // Makes `text` (UTF-8 without NUL, checked by the core) the clipboard's
  // content, owned by this process. Throws std::invalid_argument when the
  // engine cannot carry text that large.
  virtual void set_clipboard_text(const std::string& text) = 0;
};

}  // namespace shell::toolkit
