// The toolkit's engine-neutral core: a Toolkit built on one NativeWindows
// adapter. It owns everything that is not the engine: the calls carried to
// the GUI loop and their answers after it has ended, evaluate_js()'s
// bookkeeping, the bridge protocol (a secret per document, validation,
// answers only to the document that asked), the window callbacks with the
// "unheard first load" rule, the navigation decisions, and the guard against
// a page that floods: each window's refusal warnings are rate-limited
// (WarningLimit) and a window whose refusals overrun their budget
// (RefusalBudget) has its page ended and shows a fixed notice instead.
// Internal to the toolkit; the Toolkit contract (toolkit.h) holds for it as a
// whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/toolkit/gui_calls.h"
#include "shell/toolkit/native_windows.h"
#include "shell/toolkit/page_flood.h"
#include "shell/toolkit/toolkit.h"

namespace shell::toolkit {

class WindowHost : public Toolkit, private WindowEvents {
 public:
  // Takes `native` over and attaches to it. The constructing thread becomes
  // the GUI thread. `clock` times the flood guard (tests play it).
  explicit WindowHost(std::unique_ptr<NativeWindows> native,
                      Clock clock = &std::chrono::steady_clock::now);
  // Ends the calls (late callers get their after-the-loop answers) and takes
  // the remaining windows down without their callbacks. GUI thread.
  ~WindowHost() override;

  WindowId create_window(const WindowSpec& spec) override;
  void on_closed(WindowId window, std::function<void()> callback) override;
  void on_loaded(WindowId window, std::function<void()> callback) override;
  void on_closing(WindowId window, std::function<bool()> callback) override;
  void destroy(WindowId window) override;
  void destroy_all() override;
  void set_title(WindowId window, const std::string& title) override;
  void load_html(WindowId window, const std::string& html) override;
  void load_url(WindowId window, const std::string& url) override;
  std::optional<std::string> evaluate_js(WindowId window, const std::string& script) override;
  void run(std::function<void()> start = {}) override;

  // Native dialogs (dialogs.cpp).
  std::vector<std::string> open_file_dialog(WindowId window, const OpenFileDialog& dialog) override;
  std::optional<std::string> save_file_dialog(WindowId window,
                                              const SaveFileDialog& dialog) override;
  std::optional<std::string> folder_dialog(WindowId window, const FolderDialog& dialog) override;
  MessageAnswer message_dialog(WindowId window, const MessageDialog& dialog) override;
  // The window's dialogs, the one on show and those waiting for it; 0 for
  // an unknown window. GUI thread.
  std::size_t dialog_count(WindowId window) const;

  // For adapters' test hooks, which reach the GUI thread the same way.
  GuiCalls& calls() { return *_calls; }
  const GuiCalls& calls() const { return *_calls; }
  // The adapter, for its own test hooks. GUI thread.
  NativeWindows& native() { return *_native; }
  // Where an adapter's test hooks play the engine. GUI thread.
  WindowEvents& window_events() { return *this; }
  // Whether the window is open. GUI thread.
  bool is_open(WindowId window) const { return _windows.count(window) != 0; }
  // Whether the window's first load has finished. GUI thread.
  bool page_loaded(WindowId window) const;
  // The secret of the document the window shows now; empty for an unknown
  // window or before its first document. GUI thread.
  std::string bridge_secret(WindowId window) const;

  // Window placement, size and state (window_control.cpp).
  std::optional<Size> size(WindowId window) override;
  std::optional<Position> position(WindowId window) override;
  std::optional<WindowState> state(WindowId window) override;
  void resize(WindowId window, int width, int height) override;
  void move(WindowId window, int x, int y) override;
  void set_min_size(WindowId window, int width, int height) override;
  void minimize(WindowId window) override;
  void maximize(WindowId window) override;
  void restore(WindowId window) override;
  void set_fullscreen(WindowId window, bool on) override;
  void hide(WindowId window) override;
  void show(WindowId window) override;
  void focus(WindowId window) override;
  void set_on_top(WindowId window, bool on) override;
  void on_resized(WindowId window, std::function<void(Size)> callback) override;
  void on_moved(WindowId window, std::function<void(Position)> callback) override;
  void on_state_changed(WindowId window, std::function<void(WindowState)> callback) override;
  // Events to the page (page_events.cpp).
  void emit(WindowId window, const std::string& name, const std::string& payload_json) override;
  // Menus and files dropped on a window (menus.cpp).
  void set_menu(WindowId window, const std::optional<MenuBarSpec>& menu) override;
  void on_files_dropped(WindowId window,
                        std::function<void(std::vector<std::string>)> callback) override;

 private:
  class Evaluation;
  class Dialog;

  struct Window {
    std::vector<std::function<void()>> closed_callbacks;
    std::vector<std::function<void()>> loaded_callbacks;
    std::vector<std::function<bool()>> closing_callbacks;
    bool loaded = false;        // the first load has finished
    bool loading = false;       // a load is in progress
    bool unheard_load = false;  // a load finished while nobody listened
    // The window's own HTML string is loading: only now may the top frame
    // become about:blank.
    bool loading_html = false;
    BridgeHandler bridge;
    // The secret of the document the top frame shows, and the one the bridge
    // script carries into the next document that commits.
    std::string secret;
    std::string next_secret;
    // The current document's bridge calls still waiting for their answer.
    std::set<std::uint64_t> calls;
    // Real presses on the page, and the last one that opened an external
    // URL: one press opens at most one.
    std::uint64_t gestures = 0;
    std::uint64_t gesture_used = 0;
    std::vector<std::pair<std::string, std::shared_ptr<Evaluation>>>
        waiting;                                           // until the load ends
    std::vector<std::shared_ptr<Evaluation>> evaluations;  // answered on close
    WarningLimit warnings;
    RefusalBudget refusals;
    bool stopping = false;  // a flood was found; its stop is on its way

    // Window placement, size and state: what the window system last
    // reported, and who listens for changes.
    Size size;
    Position position;
    WindowState state = WindowState::NORMAL;
    std::vector<std::function<void(Size)>> resized_callbacks;
    std::vector<std::function<void(Position)>> moved_callbacks;
    std::vector<std::function<void(WindowState)>> state_callbacks;
    // Native dialogs (dialogs.cpp): the front one is on show, the others
    // wait for it.
    std::deque<std::shared_ptr<Dialog>> dialogs;
    // Events emitted while the page was not ready, in order.
    std::vector<std::string> held_events;
    // Menus (menus.cpp): the callbacks of the bar on show, by item id, and
    // who listens for dropped files.
    std::map<std::uint64_t, std::function<void()>> menu_callbacks;
    std::vector<std::function<void(std::vector<std::string>)>> dropped_callbacks;
  };

  // WindowEvents, GUI thread.
  void load_started(WindowId window) override;
  void document_committed(WindowId window) override;
  void load_finished(WindowId window) override;
  bool close_requested(WindowId window) override;
  void window_destroyed(WindowId window) override;
  void user_gesture(WindowId window) override;
  bool navigation_allowed(WindowId window, const std::string& uri, bool new_window,
                          bool link_click) override;
  bool response_allowed(WindowId window, const std::string& uri, bool main_document,
                        bool showable) override;
  void download_refused(WindowId window, const std::string& uri) override;
  void bridge_message(WindowId window, std::string_view text, const std::string& page_url,
                      std::uint64_t call) override;

  Window* find(WindowId window);
  // Runs `gui_call` on the GUI thread with the window while it is open;
  // nothing for a closed or unknown window, or once the loop has ended. Any
  // thread; waits for the call.
  void on_open(WindowId window, const std::function<void(Window&)>& gui_call);
  // Loads `html` as the window's own document, whose about:blank is let
  // through until it commits. GUI thread.
  void load_own_html(Window& shown, WindowId window, const std::string& html);
  WindowId create_on_gui(const WindowSpec& spec);
  bool start_evaluation(WindowId window, const std::string& script,
                        const std::shared_ptr<Evaluation>& evaluation);
  void run_script(WindowId window, const std::string& script,
                  const std::shared_ptr<Evaluation>& evaluation);
  void deliver_answer(WindowId window, std::uint64_t call, const std::string& answer);
  void end_loop();
  void destroy_remaining();
  void warn(WindowId window, const std::string& message);
  void refuse(WindowId window, const std::string& message);
  void stop_page(WindowId window);
  // Hands the window's held events to its page, in order. GUI thread.
  void deliver_held_events(WindowId id, Window& window);

  // Window placement, size and state (window_control.cpp).
  void geometry_changed(WindowId window, Size size, Position position) override;
  void state_changed(WindowId window, WindowState state) override;
  // Throws std::invalid_argument for a size of `spec` a window cannot have. Any thread.
  static void check_sizes(const WindowSpec& spec);
  // Starts tracking a window made from `spec`: its first size and state. GUI thread.
  static void place(Window& window, const WindowSpec& spec);
  template <typename Value>
  std::optional<Value> read_open(WindowId window, Value Window::*member);

  const std::unique_ptr<NativeWindows> _native;
  // Shared with bridge answers, which may come from a bundle thread after
  // this host is gone; they then meet the ended calls.
  const std::shared_ptr<GuiCalls> _calls;
  std::atomic<WindowId> _next_id{1};
  const std::string _post_function;
  const Clock _clock;
  // Tasks this host posts hold it weakly: the GTK loop may outlive the host.
  const std::shared_ptr<char> _alive = std::make_shared<char>();

  // GUI thread only.
  std::map<WindowId, Window> _windows;
  WarningLimit _windowless_warnings;  // of a page no window of this host shows
  bool _looping = false;

  // Native dialogs (dialogs.cpp). GUI thread, except run_dialog().
  DialogResult run_dialog(WindowId window, DialogRequest request);
  bool start_dialog(WindowId window, const std::shared_ptr<Dialog>& dialog);
  void show_next_dialog(WindowId window);
  void dialog_done(WindowId window, const std::shared_ptr<Dialog>& dialog, DialogResult result);
  // Answers the window's dialogs "cancelled" and takes the one on show down.
  void cancel_dialogs(WindowId window, Window& shown);

  // Menus and files dropped on a window (menus.cpp). GUI thread.
  void menu_item_activated(WindowId window, std::uint64_t item) override;
  void files_dropped(WindowId window, std::vector<std::string> paths) override;

  // The second start (second_start.cpp).
 public:
  void on_second_start(std::function<void()> callback) override;
  void second_start() override;

 private:
  void focused(WindowId window) override;
  // The window to bring forward when nobody subscribed: the open one last
  // focused or, never focused, made. GUI thread.
  std::optional<WindowId> front_candidate() const;
  // Subscribers, GUI thread.
  std::vector<std::function<void()>> _second_start_callbacks;
  // Windows in the order they last had the focus (or were made), most
  // recent last; closed windows leave it. GUI thread.
  std::vector<WindowId> _focus_order;
  // The clipboard (clipboard.cpp).
 public:
  std::optional<std::string> clipboard_text() override;
  void set_clipboard_text(const std::string& text) override;

 private:
  class ClipboardRead;
  // Starts a read of the clipboard that `read` waits for. GUI thread.
  void start_clipboard_read(const std::shared_ptr<ClipboardRead>& read);
  // Answers "no text" to every read still waiting: the loop that would have
  // brought their answers has ended. GUI thread.
  void end_clipboard_reads();
  std::set<std::shared_ptr<ClipboardRead>> _clipboard_reads;  // GUI thread
};

}  // namespace shell::toolkit
