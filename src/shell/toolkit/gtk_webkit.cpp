// The GTK 3 + WebKitGTK backend: one GtkWindow holding one WebKitWebView per
// window. All GTK work happens on the GUI thread (the one that created the
// toolkit and runs the loop); other threads reach it through call().
#include "shell/toolkit/gtk_webkit.h"

#include <gtk/gtk.h>
#include <time.h>
#include <libsoup/soup.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

#include <nlohmann/json.hpp>

#include "shell/log/log.h"
#include "shell/toolkit/bridge_message.h"
#include "shell/toolkit/bundle_files.h"
#include "shell/toolkit/external.h"
#include "shell/toolkit/gtk_compat.h"
#include "shell/toolkit/navigation.h"
#include "shell/toolkit/toolkit_shared.h"

namespace shell::toolkit {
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

namespace fs = std::filesystem;

// The message channel between the bridge script and the shell.
constexpr const char* BRIDGE_CHANNEL = "korvalin";

// Installed in the top frame of the window's own documents before their own
// scripts. Its first statement ends it in any other document, so a document
// that reached the top frame by any other way gets no bridge. The secret
// lives only inside a string that the script writes by concatenation: it is
// never a property of an object, so nothing the page redefines later
// (Object.prototype.toJSON, getters, prototypes) ever sees it. Frames of other
// origins never receive this script and cannot produce a valid call.
constexpr const char* BRIDGE_SCRIPT = R"js((() => {
  if (location.href !== "about:blank" && !location.href.startsWith("app://bundle/")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.korvalin;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify, parse = JSON.parse, ErrorType = Error;
  const call = (name, args) => post('{"secret":"@SECRET@","name":' + stringify(name) +
      ',"args":' + stringify(args) + "}").then((text) => {
    const answer = parse(text);
    if (answer.ok) return answer.value;
    throw new ErrorType(answer.error);
  });
  const api = new Proxy(Object.create(null), {
    get: (_, name) => (typeof name === "string" && name !== "then")
        ? (...args) => call(name, args) : undefined,
  });
  // A script's a.click() on a link to elsewhere is refused by the shell's
  // navigation policy anyway, but the engine would already have opened a
  // connection to the link's host by then; stopping it here opens none.
  const own = (href) => href.startsWith("app://bundle/") || href.startsWith("about:") ||
      href.startsWith("data:") || href.startsWith("blob:") || href.startsWith("javascript:");
  window.addEventListener("click", (event) => {
    if (event.isTrusted) return;
    const link = event.target && event.target.closest && event.target.closest("a[href], area[href]");
    if (link && !own(link.href)) event.preventDefault();
  }, true);
  Object.defineProperty(window, "korvalin", {
    value: Object.freeze({ api }), writable: false, configurable: false, enumerable: false,
  });
})();)js";

std::string random_secret() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the bridge");
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

bool is_bundle_url(const std::string& url) {
  return url.compare(0, std::string(BUNDLE_URL_PREFIX).size(), BUNDLE_URL_PREFIX) == 0;
}

void require_bundle_url(const std::string& url) {
  if (!is_bundle_url(url)) {
    throw std::invalid_argument("a window shows only app://bundle/ URLs, not " + url);
  }
}

// One evaluate_js() waiting for its answer. The first answer counts: the
// script's own, or "no value" when the window or the loop goes first.
class Evaluation {
 public:
  void succeed(std::optional<std::string> json) { settle(false, std::move(json), {}); }
  void fail(std::string message) { settle(true, std::nullopt, std::move(message)); }
  bool done() const {
    std::lock_guard lock(_mutex);
    return _done;
  }
  void wait() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _done; });
  }
  std::optional<std::string> result() const {
    std::lock_guard lock(_mutex);
    if (_threw) throw JavascriptError(_message);
    return _value;
  }

 private:
  void settle(bool threw, std::optional<std::string> value, std::string message) {
    {
      std::lock_guard lock(_mutex);
      if (_done) return;
      _done = true;
      _threw = threw;
      _value = std::move(value);
      _message = std::move(message);
    }
    _changed.notify_all();
  }

  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _done = false;
  bool _threw = false;
  std::optional<std::string> _value;
  std::string _message;
};

// WebKit reports a thrown error as "<source>:<line>:<column>: <Type>: <message>";
// callers want the message alone, as the page's own catch would see it.
std::string javascript_message(const std::string& reported) {
  static const char* const types[] = {"Error: ",     "TypeError: ",  "RangeError: ",
                                      "SyntaxError: ", "ReferenceError: ", "EvalError: ",
                                      "URIError: ",  "AggregateError: "};
  size_t best = std::string::npos;
  size_t length = 0;
  for (const char* type : types) {
    const size_t at = reported.find(type);
    if (at != std::string::npos && at < best) {
      best = at;
      length = std::string(type).size();
    }
  }
  if (best == std::string::npos) return reported;
  // "Error: " found inside "TypeError: " at a later offset would be shorter;
  // the earliest match is the type name.
  return reported.substr(best + length);
}

class GtkWebkitToolkit final : public Toolkit {
 public:
  GtkWebkitToolkit();
  ~GtkWebkitToolkit() override;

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
  void run(std::function<void()> start) override;

  void close_as_user(WindowId window);
  bool page_loaded(WindowId window);
  std::string bridge_secret(WindowId window);

 private:
  // A bridge call waiting for its answer from a bundle thread.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  struct Window {
    GtkWidget* widget;
    WebKitWebView* view;
    std::string title;
    std::vector<std::function<void()>> callbacks;
    std::vector<std::function<void()>> loaded_callbacks;
    std::vector<std::function<bool()>> closing_callbacks;
    bool loaded = false;        // the first load has finished
    bool loading = true;        // a load is in progress
    bool unheard_load = false;  // a load finished while nobody listened
    BridgeHandler bridge;
    // The secret of the document the top frame shows, and the one the bridge
    // script carries into the next document that commits.
    std::string secret;
    std::string next_secret;
    // Real button and key presses on the view, and the last one that opened
    // an external URL: one press opens at most one.
    std::uint64_t gestures = 0;
    std::uint64_t gesture_used = 0;
    std::vector<std::pair<std::string, std::shared_ptr<Evaluation>>> waiting;  // until the load ends
    std::vector<std::shared_ptr<Evaluation>> evaluations;                     // answered on close
    std::map<std::uint64_t, PendingReply> replies;
    std::uint64_t next_reply = 1;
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
  void load_changed(WindowId id, WebKitLoadEvent event) noexcept;
  gboolean closing_requested(WindowId id) noexcept;
  gboolean bridge_message(WindowId id, JSCValue* value, WebKitScriptMessageReply* reply) noexcept;
  gboolean decide_policy(WindowId id, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type) noexcept;
  void document_committed(Window& window);
  static void install_bridge_script(WebKitUserContentManager* content, const std::string& secret);
  void deliver_reply(WindowId id, std::uint64_t call, bool ok, const std::string& text);
  bool start_evaluation(WindowId id, const std::string& script,
                        const std::shared_ptr<Evaluation>& evaluation);
  static void run_script(WebKitWebView* view, const std::string& script,
                         const std::shared_ptr<Evaluation>& evaluation);
  static void release_replies(Window& window);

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

// Serves app://bundle/<path> from the folder of the bundle being started or
// running. A refused path and a missing file get the same 404, so a page
// cannot probe what lies outside. GUI thread (WebKit calls it there).
void serve_bundle_request(WebKitURISchemeRequest* request, gpointer) noexcept {
  try {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<fs::path> file;
    const std::string prefix = BUNDLE_URL_PREFIX;
    if (uri.compare(0, prefix.size(), prefix) == 0) {
      std::string path = uri.substr(prefix.size());
      path = path.substr(0, path.find_first_of("?#"));
      if (const auto root = bundle_folder()) file = resolve_bundle_file(*root, path);
    }
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (file) {
      std::unique_ptr<GFile, decltype(&g_object_unref)> gfile(g_file_new_for_path(file->c_str()),
                                                              &g_object_unref);
      stream = G_INPUT_STREAM(g_file_read(gfile.get(), nullptr, nullptr));
      std::error_code ec;
      length = static_cast<gint64>(fs::file_size(*file, ec));
      if (ec) length = -1;
    }
    const bool found = stream != nullptr;
    static const char NOT_FOUND[] = "not found";
    if (!found) {
      stream = g_memory_input_stream_new_from_data(NOT_FOUND, sizeof NOT_FOUND - 1, nullptr);
      length = sizeof NOT_FOUND - 1;
    }
    std::unique_ptr<GInputStream, decltype(&g_object_unref)> body(stream, &g_object_unref);
    std::unique_ptr<WebKitURISchemeResponse, decltype(&g_object_unref)> response(
        webkit_uri_scheme_response_new(body.get(), length), &g_object_unref);
    webkit_uri_scheme_response_set_status(response.get(), found ? 200 : 404, nullptr);
    webkit_uri_scheme_response_set_content_type(
        response.get(), found ? mime_type_for(*file).c_str() : "text/plain; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Given here too: headers set on the response replace the type set above.
    soup_message_headers_append(headers, "Content-Type",
                                found ? mime_type_for(*file).c_str() : "text/plain; charset=utf-8");
    soup_message_headers_append(headers, "Content-Security-Policy", BUNDLE_CONTENT_SECURITY_POLICY);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  } catch (...) {
    shell::log::error("無法提供內容包檔案", shell::log::describe(std::current_exception()));
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

// "download-started" of the web context every window shares: no window of
// the shell ever needs a download, and a page must not be able to write files
// of its choosing into the user's folders. GUI thread.
void cancel_download(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept {
  webkit_download_cancel(download);
  const char* raw = webkit_uri_request_get_uri(webkit_download_get_request(download));
  shell::log::warning("視窗不下載檔案，已取消：" + std::string(raw ? raw : "").substr(0, 200));
}

// The app: scheme belongs to the default web context, which every window
// shares, so it is registered once per process.
void register_bundle_scheme() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", &serve_bundle_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so that pages get the APIs reserved for secure contexts; CORS-
  // enabled, so that fetch() works from these pages.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  g_signal_connect(context, "download-started", G_CALLBACK(&cancel_download), nullptr);
}

GtkWebkitToolkit::GtkWebkitToolkit() : _gui_thread(std::this_thread::get_id()) {
  register_bundle_scheme();
}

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
  // A thread waiting for a script's value must not outlive the loop that
  // would have delivered it.
  for (auto& [id, window] : _windows) {
    for (const auto& evaluation : window.evaluations) evaluation->succeed(std::nullopt);
  }
  if (_looping) gtk_main_quit();
}

void GtkWebkitToolkit::destroy_remaining() {
  // Emptying the map first turns the destroy handlers into no-ops: after the
  // loop no callback is owed.
  auto remaining = std::exchange(_windows, {});
  for (auto& [id, window] : remaining) {
    release_replies(window);
    gtk_widget_destroy(window.widget);
  }
}

WindowId GtkWebkitToolkit::create_window(const WindowSpec& spec) {
  if (!spec.url.empty()) require_bundle_url(spec.url);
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

void GtkWebkitToolkit::on_loaded(WindowId window, std::function<void()> callback) {
  call<void>(
      [&] {
        auto it = _windows.find(window);
        if (it == _windows.end()) return;
        it->second.loaded_callbacks.push_back(callback);
        if (!std::exchange(it->second.unheard_load, false)) return;
        // `it` may not survive the callback (it may close the window).
        try {
          callback();
        } catch (...) {
          shell::log::error("載入完成事件的處理失敗", shell::log::describe(std::current_exception()));
        }
      },
      [] {});
}

void GtkWebkitToolkit::on_closing(WindowId window, std::function<bool()> callback) {
  call<void>(
      [&] {
        auto it = _windows.find(window);
        if (it != _windows.end()) it->second.closing_callbacks.push_back(std::move(callback));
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

void GtkWebkitToolkit::destroy_all() {
  call<void>(
      [&] {
        // A closed callback may close another window or open a new one; the
        // new one is not closed here.
        std::vector<WindowId> open;
        for (const auto& [id, window] : _windows) open.push_back(id);
        for (WindowId id : open) {
          auto it = _windows.find(id);
          if (it != _windows.end()) gtk_widget_destroy(it->second.widget);
        }
      },
      [] {});
}

void GtkWebkitToolkit::set_title(WindowId window, const std::string& title) {
  call<void>(
      [&] {
        auto it = _windows.find(window);
        if (it == _windows.end()) return;
        it->second.title = title;
        gtk_window_set_title(GTK_WINDOW(it->second.widget), title.c_str());
      },
      [] {});
}

void GtkWebkitToolkit::load_html(WindowId window, const std::string& html) {
  call<void>(
      [&] {
        auto it = _windows.find(window);
        if (it == _windows.end()) return;
        it->second.loading = true;
        // Inline content: no base URI, as for a window made from HTML.
        webkit_web_view_load_html(it->second.view, html.c_str(), nullptr);
      },
      [] {});
}

void GtkWebkitToolkit::load_url(WindowId window, const std::string& url) {
  require_bundle_url(url);
  call<void>(
      [&] {
        auto it = _windows.find(window);
        if (it == _windows.end()) return;
        it->second.loading = true;
        webkit_web_view_load_uri(it->second.view, url.c_str());
      },
      [] {});
}

std::optional<std::string> GtkWebkitToolkit::evaluate_js(WindowId window, const std::string& script) {
  auto evaluation = std::make_shared<Evaluation>();
  const bool started = call<bool>([&] { return start_evaluation(window, script, evaluation); },
                                  [] { return false; });
  if (!started) return std::nullopt;
  if (on_gui_thread()) {
    // Called from a window callback: the answer arrives through this very
    // loop, so turn it here instead of blocking it.
    while (!evaluation->done()) g_main_context_iteration(nullptr, TRUE);
  } else {
    evaluation->wait();
  }
  return evaluation->result();
}

bool GtkWebkitToolkit::start_evaluation(WindowId id, const std::string& script,
                                        const std::shared_ptr<Evaluation>& evaluation) {
  auto it = _windows.find(id);
  if (it == _windows.end()) return false;
  Window& window = it->second;
  auto& list = window.evaluations;
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& e) { return e->done(); }),
             list.end());
  list.push_back(evaluation);
  if (window.loading) {
    window.waiting.emplace_back(script, evaluation);
  } else {
    run_script(window.view, script, evaluation);
  }
  return true;
}

void GtkWebkitToolkit::run_script(WebKitWebView* view, const std::string& script,
                                  const std::shared_ptr<Evaluation>& evaluation) {
  auto* holder = new std::shared_ptr<Evaluation>(evaluation);
  webkit_web_view_evaluate_javascript(
      view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Evaluation>> owned(static_cast<std::shared_ptr<Evaluation>*>(data));
        Evaluation& evaluation = **owned;
        GError* raw_error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
        std::unique_ptr<GError, decltype(&g_error_free)> error(raw_error, &g_error_free);
        if (value == nullptr) {
          // A value the engine cannot hand over (a function, a DOM node) is
          // "no value", like any other value without a JSON form.
          if (error && g_error_matches(error.get(), WEBKIT_JAVASCRIPT_ERROR,
                                       WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
            evaluation.succeed(std::nullopt);
          } else {
            evaluation.fail(javascript_message(error ? error->message : "JavaScript error"));
          }
          return;
        }
        std::optional<std::string> json;
        if (!jsc_value_is_undefined(value)) {
          if (char* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
          } else {
            // No JSON form (a function, a cycle): "no value", and no error
            // left behind in the page's context.
            jsc_context_clear_exception(jsc_value_get_context(value));
          }
        }
        g_object_unref(value);
        evaluation.succeed(std::move(json));
      },
      holder);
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

std::string GtkWebkitToolkit::bridge_secret(WindowId window) {
  return call<std::string>(
      [&] {
        auto it = _windows.find(window);
        return it == _windows.end() ? std::string() : it->second.secret;
      },
      [] { return std::string(); });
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

  // Each window has its own content manager, because the bridge script
  // carries the window's own secret. The web context stays the default one,
  // shared by every window: per-window contexts would each cost WebKit
  // processes and start-up time.
  const std::string next_secret = random_secret();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_CHANNEL,
                                                                         nullptr);
  install_bridge_script(content, next_secret);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  if (spec.debug) webkit_settings_set_enable_developer_extras(settings, TRUE);
  // A document brought back from the page cache would keep the secret of
  // its first visit, which a new secret per committed document retires.
  // Pages come from memory or the bundle folder, so reloading them is cheap.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  GdkRGBA color;
  if (gdk_rgba_parse(&color, spec.background_color.c_str())) {
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &color);
    gtk_compat::set_window_background(GTK_WINDOW(window), color);
  } else {
    shell::log::warning("無法解析視窗背景顏色：" + spec.background_color);
  }

  const WindowId id = _next_id++;
  Window record{window, WEBKIT_WEB_VIEW(view), spec.title};
  record.bridge = spec.bridge;
  record.next_secret = next_secret;
  _windows.emplace(id, std::move(record));

  auto free_target = +[](gpointer data, GClosure*) { delete static_cast<SignalTarget*>(data); };
  g_signal_connect_data(
      window, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* target = static_cast<SignalTarget*>(data);
        target->toolkit->window_destroyed(target->id);
      }),
      new SignalTarget{this, id}, free_target, GConnectFlags(0));
  g_signal_connect_data(
      window, "delete-event",
      G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* target = static_cast<SignalTarget*>(data);
        return target->toolkit->closing_requested(target->id);
      }),
      new SignalTarget{this, id}, free_target, GConnectFlags(0));
  g_signal_connect_data(
      view, "load-changed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* target = static_cast<SignalTarget*>(data);
        target->toolkit->load_changed(target->id, event);
      }),
      new SignalTarget{this, id}, free_target, GConnectFlags(0));
  g_signal_connect_data(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        auto* target = static_cast<SignalTarget*>(data);
        return target->toolkit->decide_policy(target->id, decision, type);
      }),
      new SignalTarget{this, id}, free_target, GConnectFlags(0));
  // Counted before the engine sees the press, so that the navigation a
  // click causes finds it counted.
  for (const char* signal : {"button-press-event", "key-press-event"}) {
    g_signal_connect_data(
        view, signal,
        G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer data) -> gboolean {
          auto* target = static_cast<SignalTarget*>(data);
          if (event->type != GDK_BUTTON_PRESS && event->type != GDK_KEY_PRESS) return FALSE;
          auto it = target->toolkit->_windows.find(target->id);
          if (it != target->toolkit->_windows.end()) ++it->second.gestures;
          return FALSE;
        }),
        new SignalTarget{this, id}, free_target, GConnectFlags(0));
  }
  g_signal_connect_data(
      content, (std::string("script-message-with-reply-received::") + BRIDGE_CHANNEL).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        auto* target = static_cast<SignalTarget*>(data);
        return target->toolkit->bridge_message(target->id, value, reply);
      }),
      new SignalTarget{this, id}, free_target, GConnectFlags(0));

  if (!spec.url.empty()) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());
  } else {
    // Inline content: no base URI, so the page reaches nothing by relative URL.
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), spec.html.c_str(), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  return id;
}

void GtkWebkitToolkit::release_replies(Window& window) {
  // Dropping an unanswered reply lets WebKit reject the page's promise.
  for (auto& [call, pending] : window.replies) {
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  window.replies.clear();
}

// "destroy" handler: the one place a window ends, whether the user closed it
// or destroy() did, so the callbacks run exactly once.
void GtkWebkitToolkit::window_destroyed(WindowId id) noexcept {
  try {
    auto it = _windows.find(id);
    if (it == _windows.end()) return;
    auto callbacks = std::move(it->second.callbacks);
    for (const auto& evaluation : it->second.evaluations) evaluation->succeed(std::nullopt);
    release_replies(it->second);
    _windows.erase(it);
    for (const auto& callback : callbacks) detail::run_closed_callback(callback);
    // Checked after the callbacks: one of them may have opened the next window.
    if (_looping && _windows.empty()) end_loop();
  } catch (...) {
    shell::log::error("視窗關閉處理失敗", shell::log::describe(std::current_exception()));
  }
}

// "delete-event" handler: TRUE keeps the window open.
gboolean GtkWebkitToolkit::closing_requested(WindowId id) noexcept {
  auto it = _windows.find(id);
  if (it == _windows.end()) return FALSE;
  // A copy: a callback may subscribe, or close the window itself.
  const auto callbacks = it->second.closing_callbacks;
  bool keep = false;
  for (const auto& callback : callbacks) {
    try {
      if (callback && !callback()) keep = true;
    } catch (...) {
      shell::log::error("視窗關閉前事件的處理失敗", shell::log::describe(std::current_exception()));
    }
  }
  return keep ? TRUE : FALSE;
}

void GtkWebkitToolkit::load_changed(WindowId id, WebKitLoadEvent event) noexcept {
  try {
    auto it = _windows.find(id);
    if (it == _windows.end()) return;
    Window& window = it->second;
    if (event == WEBKIT_LOAD_STARTED) window.loading = true;
    if (event == WEBKIT_LOAD_COMMITTED) document_committed(window);
    if (event != WEBKIT_LOAD_FINISHED) return;
    window.loading = false;
    if (!window.loaded) {
      window.loaded = true;
      trace_load_finished(window.title);
    }
    for (auto& [script, evaluation] : std::exchange(window.waiting, {})) {
      run_script(window.view, script, evaluation);
    }
    const auto callbacks = window.loaded_callbacks;
    if (callbacks.empty()) window.unheard_load = true;
    for (const auto& callback : callbacks) {
      try {
        callback();
      } catch (...) {
        shell::log::error("載入完成事件的處理失敗", shell::log::describe(std::current_exception()));
      }
    }
  } catch (...) {
    shell::log::error("載入事件處理失敗", shell::log::describe(std::current_exception()));
  }
}

// "decide-policy": the window shows only its own content, and nothing turns
// into a download. Links the user clicks to the web or to mail go to the
// user's own programs, one per press.
gboolean GtkWebkitToolkit::decide_policy(WindowId id, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type) noexcept {
  try {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      const std::string uri = raw ? raw : "";
      // Frames may hold data: and blob: documents, so their navigations pass
      // the navigation step; only here is it known that the document would
      // replace the window's own.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !is_own_page(uri)) {
        webkit_policy_decision_ignore(decision);
        shell::log::warning("視窗只顯示自己的內容，已拒絕前往：" + uri.substr(0, 200));
      } else if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw ? raw : "";
    const bool clicked =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action);
    switch (decide_navigation(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, clicked)) {
      case NavigationVerdict::ALLOW:
        webkit_policy_decision_use(decision);
        break;
      case NavigationVerdict::EXTERNAL: {
        webkit_policy_decision_ignore(decision);
        // The engine counts a script's clicks during a press as the user's
        // too; the press itself can be spent only once.
        auto it = _windows.find(id);
        if (it == _windows.end() || it->second.gesture_used >= it->second.gestures) {
          shell::log::warning("一次點按只開啟一個外部連結，已拒絕：" + uri.substr(0, 200));
          break;
        }
        it->second.gesture_used = it->second.gestures;
        open_external(page_mailto(uri));
        break;
      }
      case NavigationVerdict::REFUSE:
        webkit_policy_decision_ignore(decision);
        shell::log::warning("視窗只顯示自己的內容，已拒絕前往：" + uri.substr(0, 200));
        break;
    }
  } catch (...) {
    webkit_policy_decision_ignore(decision);
    shell::log::error("導覽決定失敗", shell::log::describe(std::current_exception()));
  }
  return TRUE;
}

void GtkWebkitToolkit::install_bridge_script(WebKitUserContentManager* content,
                                             const std::string& secret) {
  std::string source = BRIDGE_SCRIPT;
  source.replace(source.find("@SECRET@"), 8, secret);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_remove_all_scripts(content);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The document that just committed received the script with `next_secret`;
// it becomes the only secret that counts, and the next document gets a new
// one, so that a secret that leaked from one document is worth nothing in
// the next. The change reaches the web process before any later navigation
// can commit: that navigation waits for this process's policy answers,
// which are sent after it.
void GtkWebkitToolkit::document_committed(Window& window) {
  window.secret = std::exchange(window.next_secret, random_secret());
  install_bridge_script(webkit_web_view_get_user_content_manager(window.view), window.next_secret);
}

// "script-message-with-reply-received": a call from the page. Only a message
// with the window's secret, sent while the window shows its own page, reaches
// the handler; anything else is answered with a refusal at once.
gboolean GtkWebkitToolkit::bridge_message(WindowId id, JSCValue* value,
                                          WebKitScriptMessageReply* reply) noexcept {
  try {
    auto it = _windows.find(id);
    if (it == _windows.end()) return FALSE;
    Window& window = it->second;
    std::optional<BridgeCall> message;
    if (jsc_value_is_string(value)) {
      std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), &g_free);
      if (text) message = read_bridge_message(text.get(), window.secret);
    }
    const char* page = webkit_web_view_get_uri(window.view);
    if (!message || page == nullptr || !is_own_page(page)) {
      webkit_script_message_reply_return_error_message(reply, "korvalin: call refused");
      return TRUE;
    }
    if (!window.bridge) {
      webkit_script_message_reply_return_error_message(reply, "this window has no js_api");
      return TRUE;
    }
    const std::uint64_t call = window.next_reply++;
    window.replies.emplace(call, PendingReply{webkit_script_message_reply_ref(reply),
                                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    const BridgeHandler handler = window.bridge;  // `window` may not outlive the handler
    BridgeReply answer = [this, id, call](bool ok, const std::string& result) {
      deliver_reply(id, call, ok, result);
    };
    try {
      handler(message->name, message->args, answer);
    } catch (...) {
      answer(false, shell::log::describe(std::current_exception()));
    }
    return TRUE;
  } catch (...) {
    shell::log::error("網頁呼叫處理失敗", shell::log::describe(std::current_exception()));
    return FALSE;
  }
}

void GtkWebkitToolkit::deliver_reply(WindowId id, std::uint64_t call_id, bool ok,
                                     const std::string& result) {
  std::string answer;
  if (ok) {
    answer = "{\"ok\":true,\"value\":" + (result.empty() ? std::string("null") : result) + "}";
  } else {
    answer = nlohmann::json{{"ok", false}, {"error", result}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  call<void>(
      [&] {
        auto it = _windows.find(id);
        if (it == _windows.end()) return;
        auto pending = it->second.replies.find(call_id);
        if (pending == it->second.replies.end()) return;
        const PendingReply waiting = pending->second;
        it->second.replies.erase(pending);
        JSCValue* value = jsc_value_new_string(waiting.context, answer.c_str());
        webkit_script_message_reply_return_value(waiting.reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(waiting.reply);
        g_object_unref(waiting.context);
      },
      [] {});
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

std::string bridge_secret(Toolkit& toolkit, WindowId window) {
  return dynamic_cast<GtkWebkitToolkit&>(toolkit).bridge_secret(window);
}

}  // namespace gtk_testing
}  // namespace shell::toolkit
