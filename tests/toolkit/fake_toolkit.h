// A toolkit without a display, for tests: the production core (WindowHost)
// driving a fake adapter whose windows are records. A test can close a window
// as a user would, start or finish its load, or call its bridge as its page
// would. Same threading contract as Toolkit: the thread that constructs it is
// the GUI thread, and window callbacks run there (inside run(), or inside
// whichever hook the test calls on that thread).
//
// It runs no JavaScript: evaluate_js() is a scripted fake that answers with
// what the test set through script_answers(), and throws std::logic_error
// when the test set nothing. Each window's document commits when the window
// is made and at every load; loads finish only when the test says so.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/toolkit/window_host.h"

namespace shell::toolkit::testing {

class FakeWindows;

// One of the engine's reports about a window (see WindowEvents).
using EngineEvent = void (WindowEvents::*)(WindowId);

class FakeToolkit : public WindowHost {
 public:
  struct Record {
    WindowId id;
    WindowSpec spec;
    bool open;
  };

  // The fake's answer to one script: the JSON text of its value, nullopt
  // for none; throw JavascriptError to play a script that threw.
  using ScriptAnswers =
      std::function<std::optional<std::string>(WindowId window, const std::string& script)>;

  // What call_bridge() answers for a call whose document went away before
  // the answer came.
  static constexpr const char* CALL_DROPPED = "the page that called is gone";

  FakeToolkit();
  // A toolkit whose flood guard reads the time from `clock`.
  explicit FakeToolkit(Clock clock);

  // Closes an open window as the user would: its closing callbacks run
  // first and may keep it open; then its closed callbacks run. Returns
  // whether the window closed. Any thread.
  bool close(WindowId window);

  // Plays "a load has started": scripts wait for its end. Returns false when
  // the window is not open. Any thread.
  bool start_load(WindowId window);

  // Plays "the page has finished loading": waiting scripts run, then the
  // loaded callbacks. Returns false when the window is not open. Any thread.
  bool finish_load(WindowId window);

  // Calls the window's bridge as its page would, with the secret of the
  // document on show, and waits for the answer: {ok, JSON text of the result
  // or the error message}. A closed window answers {false, message}. Any
  // thread; on the GUI thread it turns the loop while it waits.
  std::pair<bool, std::string> call_bridge(WindowId window, const std::string& method,
                                           const std::string& args_json);

  // Plays the window's page (or a frame in it) asking to go to `uri`, as
  // neither a new window nor a click; returns whether the core let it. GUI
  // thread.
  bool navigate(WindowId window, const std::string& uri);
  // Plays a response for the window's own document; returns whether the
  // core let it be shown. GUI thread.
  bool respond(WindowId window, const std::string& uri);
  // Plays a download the window's page started and the adapter cancelled.
  // GUI thread.
  void download(WindowId window, const std::string& uri);
  // Runs what has been posted to the loop so far, without waiting. GUI
  // thread.
  void run_pending();

  // Sets the scripted answers of evaluate_js(); see the class comment.
  void script_answers(ScriptAnswers answers);

  // Every window the adapter was asked to make, in creation order. A window
  // asked for after the loop has ended never reaches it. Any thread.
  std::vector<Record> windows() const;
  // The open windows' ids, in creation order. Any thread.
  std::vector<WindowId> open_windows() const;
  // What the adapter was asked to do, in order: "create <id> <title>",
  // "close <id>", "title <id> <title>", "load-html <id>",
  // "load-url <id> <url>", "end-page <id>", "evaluate <id> <script>" and
  // "event <id> <event's JSON text>".
  // Any thread.
  std::vector<std::string> events() const;
  // Answers the core sent for calls the page no longer waits for. Any thread.
  int stray_answers() const;

  // Blocks until a window satisfying `pred` is open, or `timeout_ms` passes.
  // `pred` runs on the calling thread without the fake's lock held. On the
  // GUI thread it turns the loop while it waits.
  std::optional<WindowId> wait_for_window(const std::function<bool(const Record&)>& pred,
                                          int timeout_ms = 5000) const;

  // Window placement, size and state. The adapter records each call in
  // events(): "resize <id> <w> <h>", "move <id> <x> <y>", "min-size <id> <w>
  // <h>", "minimize <id>", "maximize <id>", "restore <id>", "fullscreen <id>
  // on|off", "hide <id>", "show <id>", "focus <id>", "on-top <id> on|off";
  // a new window reports its spec's size and position (0, 0 without one).
  // These play what the window system reports; false when the window is not
  // open. Any thread.
  bool report_geometry(WindowId window, Size size, Position position);
  bool report_state(WindowId window, WindowState state);
  // Native dialogs. The adapter logs "open-file-dialog <id> <title>",
  // "save-file-dialog <id> <title>", "folder-dialog <id> <title>",
  // "message-dialog <id> <title>" and "close-dialog <id>" (the core took a
  // dialog down); a dialog stays on show until answer_dialog().
  // The request of the window's dialog on show; nullopt for none. Any thread.
  std::optional<DialogRequest> shown_dialog(WindowId window) const;
  // Blocks until the window shows a dialog, or `timeout_ms` passes. On the
  // GUI thread it turns the loop while it waits.
  std::optional<DialogRequest> wait_for_dialog(WindowId window, int timeout_ms = 5000) const;
  // Answers the window's dialog on show as its user would; false when none
  // is on show. Any thread (the answer goes through the loop).
  bool answer_dialog(WindowId window, DialogResult result);
  // Menus and files dropped on a window. The adapter logs "menu <id> none"
  // or "menu <id> <bar>", where <bar> lists each menu as label[entries],
  // separators as "-", submenus as label[entries] and items as
  // label#item or label#item@key.
  // The bar the window shows; nullopt for none. Any thread.
  std::optional<MenuBar> shown_menu(WindowId window) const;
  // Plays the user picking the item `item` of the window's bar, and the
  // user dropping files on the window. False when the window is not open.
  // Any thread.
  bool activate_menu_item(WindowId window, std::uint64_t item);
  bool drop_files(WindowId window, const std::vector<std::string>& paths);
  // The second start: plays the window system giving the window the focus;
  // false when the window is not open. Any thread.
  bool report_focus(WindowId window);
  // The clipboard. The adapter logs "clipboard-read" for each read it is
  // asked for and "clipboard-set <text>" for each text it is given; a read
  // is answered through the loop, later.
  // Plays another program putting `text` on the clipboard; nullopt: one that
  // leaves no text there. Any thread.
  void set_desktop_clipboard(std::optional<std::string> text);
  // What the clipboard holds; nullopt for no text. Any thread.
  std::optional<std::string> desktop_clipboard() const;
  // While held, reads the adapter is asked for stay unanswered, as with a
  // clipboard owner that is slow to answer; letting go answers them. Any
  // thread.
  void hold_clipboard_reads(bool hold);
  // The reads held unanswered now. Any thread.
  std::size_t held_clipboard_reads() const;
  // Runs `task` on the GUI loop as an engine's own event would run code
  // there: outside any call carried to the loop, so that calls from other
  // threads keep running while it waits. Any thread.
  void engine_task(std::function<void()> task);

 private:
  FakeToolkit(std::unique_ptr<FakeWindows> windows, Clock clock);
  // Reports `event` of an open window as its engine would; false when the
  // window is not open.
  bool play(WindowId window, EngineEvent event);
  FakeWindows& _fake;
};

}  // namespace shell::toolkit::testing
