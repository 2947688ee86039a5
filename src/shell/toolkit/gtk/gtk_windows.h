// The GTK 3 + WebKitGTK adapter of the toolkit's core: one GtkWindow holding
// one WebKitWebView per window. Declared here so that its parts can live in
// files of their own (gtk_webkit.cpp: pages, scripts and the bridge).
// Internal to the toolkit; every member runs on the GUI thread except post().
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/toolkit/native_windows.h"
#include "shell/toolkit/toolkit.h"

namespace shell::toolkit {

class GtkWebkitWindows final : public NativeWindows {
 public:
  GtkWebkitWindows();
  ~GtkWebkitWindows() override;

  void attach(WindowEvents& events) override { _events = &events; }
  void create(WindowId id, const WindowSpec& spec, const std::string& bridge_script) override;
  void set_title(WindowId id, const std::string& title) override;
  void load_html(WindowId id, const std::string& html) override;
  void load_url(WindowId id, const std::string& url) override;
  void destroy(WindowId id) override;
  void end_page(WindowId id) override;
  void evaluate(WindowId id, const std::string& script, ScriptDone done) override;
  std::string bridge_post_function() const override;
  void set_bridge_script(WindowId id, const std::string& script) override;
  void answer_call(WindowId id, std::uint64_t call, const std::string& answer) override;
  void refuse_call(WindowId id, std::uint64_t call, const std::string& message) override;
  void drop_call(WindowId id, std::uint64_t call) override;
  void post(std::function<void()> task) override;
  void run_loop() override { gtk_main(); }
  void quit_loop() override { gtk_main_quit(); }
  void iterate() override { g_main_context_iteration(nullptr, TRUE); }

  // Events to the page (gtk_page_events.cpp).
  void deliver_event(WindowId id, const std::string& event) override;

  // Closes the window as its close button would. GUI thread.
  void close_as_user(WindowId id);
  // Starts `script` in the bridge's world of the top frame; its value is
  // dropped. GUI thread.
  void evaluate_in_bridge_world(WindowId id, const std::string& script);

  // Window placement, size and state (gtk_window_control.cpp).
  void resize(WindowId id, Size size) override;
  void move(WindowId id, Position position) override;
  void set_min_size(WindowId id, Size size) override;
  void minimize(WindowId id) override;
  void maximize(WindowId id) override;
  void restore(WindowId id) override;
  void set_fullscreen(WindowId id, bool on) override;
  void hide(WindowId id) override;
  void show(WindowId id) override;
  void focus(WindowId id) override;
  void set_on_top(WindowId id, bool on) override;

 private:
  // A bridge call waiting for its answer.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  struct Window {
    GtkWidget* widget;
    WebKitWebView* view;
    std::map<std::uint64_t, PendingReply> replies;
    // A size or position change waits for the next frame to be reported.
    bool geometry_pending = false;
    // Centred by GTK, which knows only the content's size: the frame is
    // centred again once it is known, when the window is first mapped.
    bool centre_frame = false;
    // Loads started so far: a readiness check counts only for the newest.
    std::uint64_t loads = 0;
  };
  // What a window's signal handlers need to find their window again.
  struct SignalTarget {
    GtkWebkitWindows* self;
    WindowId id;
  };

  Window* find(WindowId id);
  void connect(gpointer instance, const std::string& signal, GCallback handler, WindowId id);
  void connect_signals(WindowId id, GtkWidget* window, GtkWidget* view);
  static GtkWidget* new_web_view(const WindowSpec& spec, const std::string& bridge_script);
  std::optional<PendingReply> take_reply(WindowId id, std::uint64_t call);
  static void release(const PendingReply& pending);
  static void install_script(WebKitUserContentManager* content, const std::string& script);
  void destroyed(WindowId id) noexcept;
  gboolean decide_policy(WindowId id, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type) noexcept;
  gboolean message(WindowId id, JSCValue* value, WebKitScriptMessageReply* reply) noexcept;
  static void download_started(WebKitWebContext*, WebKitDownload* download,
                               GtkWebkitWindows* self) noexcept;

  // Window placement, size and state (gtk_window_control.cpp).
  // Gives the new window spec's position (centred without one), size limit,
  // first state and keep-above, connects the window system's reports, and
  // shows it unless spec.hidden. Called by create() once the view is in.
  void place(WindowId id, const WindowSpec& spec);
  // Reports the window's size and position now; at the next frame.
  void report_geometry(WindowId id);
  void report_geometry_soon(WindowId id);
  // A window that is not mapped gets no configure event for a change made
  // now: its geometry is reported at once instead.
  void report_geometry_unless_mapped(WindowId id);
  void report_state(WindowId id);
  void centre_frame(WindowId id);
  // Readiness: a load counts as finished once its document's load event has
  // fired (gtk_webkit.cpp).
  struct LoadCheck;
  void started(WindowId id);
  void load_changed(WindowId id, WebKitLoadEvent event) noexcept;
  void report_when_loaded(WindowId id);
  // Calls the async function `body` with `arguments` (a{sv}, or null) in the
  // bridge's world of the window's top document; `done` gets its answer.
  static void call_in_bridge_world(Window& window, const std::string& body, GVariant* arguments,
                                   GAsyncReadyCallback done, gpointer data);

  WindowEvents* _events = nullptr;
  gulong _download_handler = 0;
  std::map<WindowId, Window> _windows;
  std::uint64_t _next_call = 1;

  // Native dialogs (gtk_dialogs.cpp).
 public:
  void show_dialog(WindowId id, const DialogRequest& request, DialogDone done) override;
  void close_dialog(WindowId id) override;

 private:
  // A window's dialog on show; this adapter holds a reference to `widget`.
  struct ShownDialog {
    GtkWidget* widget;
    DialogDone done;
  };
  std::optional<ShownDialog> take_dialog(WindowId id);
  void dialog_response(WindowId id, GtkWidget* dialog, gint response) noexcept;
  std::map<WindowId, ShownDialog> _dialogs;
  // Held weakly by the engine's answers, which may come after this adapter is gone.
  const std::shared_ptr<char> _alive = std::make_shared<char>();

  // Menus and files dropped on a window (gtk_menus.cpp).
 public:
  void set_menu(WindowId id, const MenuBar* menu) override;

 private:
  // The window's content: a box with room for a menu bar above `view`,
  // whose drops from outside it takes away from WebKit. Called by create().
  GtkWidget* content_box(WindowId id, GtkWidget* window, GtkWidget* view);

  // The second start (gtk_second_start.cpp): reports each time the window
  // gets the focus. Called by create().
  void watch_focus(WindowId id, GtkWidget* window);
  // The clipboard (gtk_clipboard.cpp).
 public:
  void request_clipboard_text(ClipboardDone done) override;
  void set_clipboard_text(const std::string& text) override;
};

// The web context of the process (gtk_web_storage.cpp). use_web_storage()
// makes it with `storage`'s folders (none: kept in memory only); it throws
// std::logic_error when the context already exists with other storage.
// shared_web_context() makes it, memory-only, when nothing chose yet. GUI
// thread.
void use_web_storage(const std::optional<WebStorage>& storage);
WebKitWebContext* shared_web_context();

}  // namespace shell::toolkit
