// The GTK 3 + WebKitGTK backend: one GtkWindow holding one WebKitWebView per
// window. All GTK work happens on the GUI thread (the one that created the
// toolkit and runs the loop); other threads reach it through call().
#include "shell/toolkit/gtk_webkit.h"

#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/log/log.h"
#include "shell/toolkit/gtk_compat.h"
#include "shell/toolkit/toolkit_shared.h"

namespace toolkit {
namespace {

#ifdef KORVALIN_TRACE
// The start-up benchmark's mark: the moment a window's page first finished
// loading, on the monotonic clock the benchmark's peer program uses too.
void trace_load_finished(const std::string& title) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long micros = static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
  std::fprintf(stderr, "korvalin-trace load-finished %lld %s\n", micros, title.c_str());
  std::fflush(stderr);
}
#else
void trace_load_finished(const std::string&) {}
#endif

class GtkWebkitToolkit final : public Toolkit {
 public:
  GtkWebkitToolkit() : _gui_thread(std::this_thread::get_id()) {}
  ~GtkWebkitToolkit() override;

  WindowId create_window(const WindowSpec& spec) override;
  void on_closed(WindowId window, std::function<void()> callback) override;
  void destroy(WindowId window) override;
  void run(std::function<void()> start) override;

  void close_as_user(WindowId window);
  bool page_loaded(WindowId window);

 private:
  struct Window {
    GtkWidget* widget;
    std::string title;
    std::vector<std::function<void()>> callbacks;
    bool loaded = false;
  };

  // One call carried from another thread to the GUI loop. `body(true)` does
  // the GTK work; `body(false)` gives the answer for an ended loop.
  struct Call {
    std::function<void(bool live)> body;
    std::promise<void> done;
  };

  // What a window's signal handlers need to find their window again.
  struct SignalTarget {
    GtkWebkitToolkit* toolkit;
    WindowId id;
  };

  template <typename R, typename Live, typename Ended>
  R call(Live&& live, Ended&& after_end);
  static void finish(Call& call, bool live) noexcept;
  static gboolean drain(gpointer self) noexcept;

  bool on_gui_thread() const { return std::this_thread::get_id() == _gui_thread; }
  bool ended() const;
  void end_loop();
  void destroy_remaining();

  WindowId create_on_gui(const WindowSpec& spec);
  void window_destroyed(WindowId id) noexcept;
  void page_load_finished(WindowId id) noexcept;

  const std::thread::id _gui_thread;
  std::atomic<WindowId> _next_id{1};

  // GUI thread only.
  std::map<WindowId, Window> _windows;
  bool _looping = false;

  // Shared with the calling threads.
  mutable std::mutex _mutex;
  std::deque<std::shared_ptr<Call>> _queue;
  guint _source = 0;  // the idle source that drains _queue, 0 when none
  bool _ended = false;
};

GtkWebkitToolkit::~GtkWebkitToolkit() {
  // Nobody may wait on a loop that is gone: flush what is queued, then take
  // the windows down without their callbacks.
  end_loop();
  destroy_remaining();
}

// The one way into the GUI thread. On it, the call runs directly (closed
// callbacks re-enter here). Elsewhere it is queued for the loop and the caller
// waits; once the loop has ended, `after_end` answers at once without GTK.
template <typename R, typename Live, typename Ended>
R GtkWebkitToolkit::call(Live&& live, Ended&& after_end) {
  if (on_gui_thread()) return ended() ? after_end() : live();

  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  auto queued = std::make_shared<Call>();
  // The body refers to this frame; that is safe because this thread waits
  // for it below, and it is never run after `done` is set.
  queued->body = [&](bool alive) {
    if constexpr (std::is_void_v<R>) {
      alive ? live() : after_end();
    } else {
      result.emplace(alive ? live() : after_end());
    }
  };
  std::future<void> done = queued->done.get_future();
  bool live_loop = false;
  {
    std::lock_guard lock(_mutex);
    if (!_ended) {
      _queue.push_back(queued);
      if (_source == 0) _source = g_idle_add_full(G_PRIORITY_DEFAULT, &drain, this, nullptr);
      live_loop = true;
    }
  }
  // After the loop has ended the answer is given here, without GTK.
  if (!live_loop) finish(*queued, false);
  done.get();  // rethrows what the GUI side threw
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

void GtkWebkitToolkit::finish(Call& call, bool live) noexcept {
  try {
    call.body(live);
    call.done.set_value();
  } catch (...) {
    call.done.set_exception(std::current_exception());
  }
}

gboolean GtkWebkitToolkit::drain(gpointer data) noexcept {
  auto* self = static_cast<GtkWebkitToolkit*>(data);
  for (;;) {
    std::shared_ptr<Call> next;
    {
      std::lock_guard lock(self->_mutex);
      if (self->_queue.empty()) {
        self->_source = 0;
        return G_SOURCE_REMOVE;
      }
      next = std::move(self->_queue.front());
      self->_queue.pop_front();
    }
    // One at a time, so that a call which ends the loop leaves the rest of
    // the queue to end_loop()'s answers rather than to a dying loop.
    finish(*next, true);
  }
}

bool GtkWebkitToolkit::ended() const {
  std::lock_guard lock(_mutex);
  return _ended;
}

// Enters the ended state: every queued call is answered without GTK, and
// later ones never queue. Only the first call does anything. GUI thread.
void GtkWebkitToolkit::end_loop() {
  std::deque<std::shared_ptr<Call>> pending;
  guint source = 0;
  {
    std::lock_guard lock(_mutex);
    if (_ended) return;
    _ended = true;
    pending.swap(_queue);
    source = std::exchange(_source, 0);
  }
  if (source != 0) g_source_remove(source);
  for (const auto& queued : pending) finish(*queued, false);
  if (_looping) gtk_main_quit();
}

void GtkWebkitToolkit::destroy_remaining() {
  // Emptying the map first turns the destroy handlers into no-ops: after the
  // loop no callback is owed.
  auto remaining = std::exchange(_windows, {});
  for (auto& [id, window] : remaining) gtk_widget_destroy(window.widget);
}

WindowId GtkWebkitToolkit::create_window(const WindowSpec& spec) {
  return call<WindowId>([&] { return create_on_gui(spec); }, [&] { return _next_id++; });
}

void GtkWebkitToolkit::on_closed(WindowId window, std::function<void()> callback) {
  call<void>(
      [&] {
        auto it = _windows.find(window);
        if (it != _windows.end()) it->second.callbacks.push_back(std::move(callback));
      },
      [] {});
}

void GtkWebkitToolkit::destroy(WindowId window) {
  call<void>(
      [&] {
        auto it = _windows.find(window);
        if (it != _windows.end()) gtk_widget_destroy(it->second.widget);
      },
      [] {});
}

void GtkWebkitToolkit::close_as_user(WindowId window) {
  call<void>(
      [&] {
        auto it = _windows.find(window);
        if (it != _windows.end()) gtk_compat::close_as_user(GTK_WINDOW(it->second.widget));
      },
      [] {});
}

bool GtkWebkitToolkit::page_loaded(WindowId window) {
  return call<bool>(
      [&] {
        auto it = _windows.find(window);
        return it != _windows.end() && it->second.loaded;
      },
      [] { return false; });
}

void GtkWebkitToolkit::run(std::function<void()> start) {
  if (!on_gui_thread()) {
    throw std::logic_error("toolkit run() called off the thread that created the toolkit");
  }
  if (_windows.empty() || ended()) {
    // Nothing to show: the loop is over before it starts, and `start` meets
    // the ended state rather than a loop that may or may not be running.
    end_loop();
    std::thread boot = detail::start_boot_thread(std::move(start));
    if (boot.joinable()) boot.join();
    return;
  }
  std::thread boot = detail::start_boot_thread(std::move(start));
  _looping = true;
  gtk_main();
  _looping = false;
  // Normally entered already by the last window's close; this covers a loop
  // quit by anyone else. Either way `boot` can no longer block on the loop,
  // so joining it cannot hang on us.
  end_loop();
  if (boot.joinable()) boot.join();
  destroy_remaining();
}

WindowId GtkWebkitToolkit::create_on_gui(const WindowSpec& spec) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);

  // The default web context is shared by every window: per-window contexts
  // or settings would each cost WebKit processes and start-up time.
  GtkWidget* view = webkit_web_view_new();
  GdkRGBA color;
  if (gdk_rgba_parse(&color, spec.background_color.c_str())) {
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &color);
    gtk_compat::set_window_background(GTK_WINDOW(window), color);
  } else {
    shell::log::warning("無法解析視窗背景顏色：" + spec.background_color);
  }

  const WindowId id = _next_id++;
  _windows.emplace(id, Window{window, spec.title, {}, false});

  auto free_target = +[](gpointer data, GClosure*) { delete static_cast<SignalTarget*>(data); };
  g_signal_connect_data(
      window, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* target = static_cast<SignalTarget*>(data);
        target->toolkit->window_destroyed(target->id);
      }),
      new SignalTarget{this, id}, free_target, GConnectFlags(0));
  g_signal_connect_data(
      view, "load-changed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* target = static_cast<SignalTarget*>(data);
        target->toolkit->page_load_finished(target->id);
      }),
      new SignalTarget{this, id}, free_target, GConnectFlags(0));

  // Inline content: no base URI, so the page reaches nothing by relative URL.
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), spec.html.c_str(), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  return id;
}

// "destroy" handler: the one place a window ends, whether the user closed it
// or destroy() did, so the callbacks run exactly once.
void GtkWebkitToolkit::window_destroyed(WindowId id) noexcept {
  try {
    auto it = _windows.find(id);
    if (it == _windows.end()) return;
    auto callbacks = std::move(it->second.callbacks);
    _windows.erase(it);
    for (const auto& callback : callbacks) detail::run_closed_callback(callback);
    // Checked after the callbacks: one of them may have opened the next window.
    if (_looping && _windows.empty()) end_loop();
  } catch (...) {
    shell::log::error("視窗關閉處理失敗", shell::log::describe(std::current_exception()));
  }
}

void GtkWebkitToolkit::page_load_finished(WindowId id) noexcept {
  auto it = _windows.find(id);
  if (it == _windows.end() || it->second.loaded) return;
  it->second.loaded = true;
  trace_load_finished(it->second.title);
}

}  // namespace

std::unique_ptr<Toolkit> make_gtk_toolkit() {
  if (!gtk_init_check(nullptr, nullptr)) {
    throw std::runtime_error("無法開啟顯示器，視窗無法顯示");
  }
  return std::make_unique<GtkWebkitToolkit>();
}

namespace gtk_testing {

void close_as_user(Toolkit& toolkit, WindowId window) {
  dynamic_cast<GtkWebkitToolkit&>(toolkit).close_as_user(window);
}

bool page_loaded(Toolkit& toolkit, WindowId window) {
  return dynamic_cast<GtkWebkitToolkit&>(toolkit).page_loaded(window);
}

}  // namespace gtk_testing
}  // namespace toolkit
