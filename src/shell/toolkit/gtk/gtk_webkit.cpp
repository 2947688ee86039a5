// The GTK 3 + WebKitGTK adapter of the toolkit's core: one GtkWindow holding
// one WebKitWebView per window. It only creates, loads, evaluates, posts and
// reports; what the toolkit decides lives in window_host.cpp. All GTK work
// happens on the GUI thread (the one that created the toolkit and runs the
// loop); other threads reach it through the core's calls.
#include "shell/toolkit/gtk/gtk_windows.h"

#include "shell/toolkit/gtk/gtk_testing.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "shell/log/log.h"
#include "shell/toolkit/bridge_message.h"
#include "shell/toolkit/bundle_files.h"
#include "shell/toolkit/gtk/gtk_compat.h"
#include "shell/toolkit/navigation.h"
#include "shell/toolkit/window_host.h"

namespace shell::toolkit {
namespace {

namespace fs = std::filesystem;

// The message channel between the bridge script and the shell, and the
// script world that alone has it: neither the page's own scripts nor those
// of its frames run there.
constexpr const char* BRIDGE_CHANNEL = "korvalin";
constexpr const char* BRIDGE_WORLD = "korvalin-bridge";

// WebKit reports a thrown error as "<source>:<line>:<column>: <Type>: <message>";
// callers want the message alone, as the page's own catch would see it.
std::string javascript_message(const std::string& reported) {
  static const char* const types[] = {
      "Error: ",          "TypeError: ", "RangeError: ", "SyntaxError: ",
      "ReferenceError: ", "EvalError: ", "URIError: ",   "AggregateError: "};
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

// Serves app://bundle/<path> from the folder of the bundle being started or
// running. A refused path and a missing file get the same 404, so a page
// cannot probe what lies outside. GUI thread (WebKit calls it there).
void serve_bundle_request(WebKitURISchemeRequest* request, gpointer) noexcept {
  try {
    const std::optional<fs::path> file =
        bundle_file_for_url(webkit_uri_scheme_request_get_uri(request));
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
    if (!found) {
      stream =
          g_memory_input_stream_new_from_data(NOT_FOUND_BODY, std::strlen(NOT_FOUND_BODY), nullptr);
      length = static_cast<gint64>(std::strlen(NOT_FOUND_BODY));
    }
    const std::string type = found ? mime_type_for(*file) : NOT_FOUND_CONTENT_TYPE;
    std::unique_ptr<GInputStream, decltype(&g_object_unref)> body(stream, &g_object_unref);
    std::unique_ptr<WebKitURISchemeResponse, decltype(&g_object_unref)> response(
        webkit_uri_scheme_response_new(body.get(), length), &g_object_unref);
    webkit_uri_scheme_response_set_status(response.get(), found ? 200 : 404, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Given here too: headers set on the response replace the type set above.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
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
// The window's adapter reports it to the core; one that no window started is
// logged here.
void cancel_download(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept {
  webkit_download_cancel(download);
  if (webkit_download_get_web_view(download) != nullptr) return;
  const char* raw = webkit_uri_request_get_uri(webkit_download_get_request(download));
  shell::log::warning("視窗不下載檔案，已取消：" + std::string(raw ? raw : "").substr(0, 200));
}

// The app: scheme belongs to the web context every window shares, so it is
// registered once per process.
void register_bundle_scheme() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  WebKitWebContext* context = shared_web_context();
  webkit_web_context_register_uri_scheme(context, "app", &serve_bundle_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so that pages get the APIs reserved for secure contexts; CORS-
  // enabled, so that fetch() works from these pages.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  g_signal_connect(context, "download-started", G_CALLBACK(&cancel_download), nullptr);
}

}  // namespace

GtkWebkitWindows::GtkWebkitWindows() {
  register_bundle_scheme();
  _download_handler = g_signal_connect(shared_web_context(), "download-started",
                                       G_CALLBACK(&GtkWebkitWindows::download_started), this);
}

GtkWebkitWindows::~GtkWebkitWindows() {
  g_signal_handler_disconnect(shared_web_context(), _download_handler);
}

GtkWebkitWindows::Window* GtkWebkitWindows::find(WindowId id) {
  auto it = _windows.find(id);
  return it == _windows.end() ? nullptr : &it->second;
}

void GtkWebkitWindows::connect(gpointer instance, const std::string& signal, GCallback handler,
                               WindowId id) {
  g_signal_connect_data(
      instance, signal.c_str(), handler, new SignalTarget{this, id},
      +[](gpointer data, GClosure*) { delete static_cast<SignalTarget*>(data); }, GConnectFlags(0));
}

// A web view for a window of `spec`, with a content manager of its own that
// carries `bridge_script`.
GtkWidget* GtkWebkitWindows::new_web_view(const WindowSpec& spec,
                                          const std::string& bridge_script) {
  // Each window has its own content manager, because the bridge script
  // carries the window's own secret. The web context is one, shared by every
  // window: per-window contexts would each cost WebKit processes and start-up
  // time.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_CHANNEL,
                                                                         BRIDGE_WORLD);
  install_script(content, bridge_script);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_web_context(),
                              "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  if (spec.debug) webkit_settings_set_enable_developer_extras(settings, TRUE);
  // A document brought back from the page cache would keep the secret of
  // its first visit, which a new secret per committed document retires.
  // Pages come from memory or the bundle folder, so reloading them is cheap.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  return view;
}

void GtkWebkitWindows::create(WindowId id, const WindowSpec& spec,
                              const std::string& bridge_script) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
  GtkWidget* view = new_web_view(spec, bridge_script);
  GdkRGBA color;
  if (gdk_rgba_parse(&color, spec.background_color.c_str())) {
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &color);
    gtk_compat::set_window_background(GTK_WINDOW(window), color);
  } else {
    shell::log::warning("無法解析視窗背景顏色：" + spec.background_color);
  }
  _windows.emplace(id, Window{window, WEBKIT_WEB_VIEW(view), {}});
  connect_signals(id, window, view);

  // WebKit reports the start of this load only later; scripts wait from now.
  started(id);
  if (!spec.url.empty()) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());
  } else {
    // Inline content: no base URI, so the page reaches nothing by relative URL.
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), spec.html.c_str(), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), content_box(id, window, view));
  watch_focus(id, window);
  place(id, spec);
}

// The window's and its view's signals, each carrying the window's id.
void GtkWebkitWindows::connect_signals(WindowId id, GtkWidget* window, GtkWidget* view) {
  WebKitUserContentManager* content =
      webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, SignalTarget* target) {
            target->self->destroyed(target->id);
          }),
          id);
  // "delete-event": TRUE keeps the window open.
  connect(window, "delete-event",
          G_CALLBACK(+[](GtkWidget*, GdkEvent*, SignalTarget* target) -> gboolean {
            return target->self->_events->close_requested(target->id) ? FALSE : TRUE;
          }),
          id);
  connect(view, "load-changed",
          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, SignalTarget* target) {
            target->self->load_changed(target->id, event);
          }),
          id);
  connect(view, "decide-policy",
          G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, SignalTarget* target) -> gboolean {
            return target->self->decide_policy(target->id, decision, type);
          }),
          id);
  // Counted before the engine sees the press, so that the navigation a
  // click causes finds it counted.
  for (const char* signal : {"button-press-event", "key-press-event"}) {
    connect(view, signal,
            G_CALLBACK(+[](GtkWidget*, GdkEvent* event, SignalTarget* target) -> gboolean {
              if (event->type == GDK_BUTTON_PRESS || event->type == GDK_KEY_PRESS) {
                target->self->_events->user_gesture(target->id);
              }
              return FALSE;
            }),
            id);
  }
  connect(content, std::string("script-message-with-reply-received::") + BRIDGE_CHANNEL,
          G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, SignalTarget* target) -> gboolean {
            return target->self->message(target->id, value, reply);
          }),
          id);
}

void GtkWebkitWindows::set_title(WindowId id, const std::string& title) {
  if (Window* window = find(id)) gtk_window_set_title(GTK_WINDOW(window->widget), title.c_str());
}

void GtkWebkitWindows::load_html(WindowId id, const std::string& html) {
  Window* window = find(id);
  if (window == nullptr) return;
  started(id);
  // Inline content: no base URI, as for a window made from HTML.
  webkit_web_view_load_html(window->view, html.c_str(), nullptr);
}

void GtkWebkitWindows::load_url(WindowId id, const std::string& url) {
  Window* window = find(id);
  if (window == nullptr) return;
  started(id);
  webkit_web_view_load_uri(window->view, url.c_str());
}

// A load that starts outdates every readiness check still on its way.
void GtkWebkitWindows::started(WindowId id) {
  if (Window* window = find(id)) ++window->loads;
  _events->load_started(id);
}

// "load-changed". WebKit reports a load finished as soon as nothing is being
// fetched and the parser has stopped, which can come before the document's
// deferred and module scripts have run (a module fetched early waits for the
// parser, and a late icon or style sheet ends the last fetch meanwhile). The
// core is told only once the document's load event has fired, asked in the
// bridge's world so that nothing of the page can answer for it.
void GtkWebkitWindows::load_changed(WindowId id, WebKitLoadEvent event) noexcept {
  try {
    if (event == WEBKIT_LOAD_STARTED) started(id);
    if (event == WEBKIT_LOAD_COMMITTED) _events->document_committed(id);
    if (event == WEBKIT_LOAD_FINISHED) report_when_loaded(id);
  } catch (...) {
    shell::log::error("載入事件處理失敗", shell::log::describe(std::current_exception()));
  }
}

// What a readiness check needs when its answer comes: the adapter may be gone
// by then (the GTK loop outlives it), the window closed, or a newer load
// started.
struct GtkWebkitWindows::LoadCheck {
  std::weak_ptr<char> alive;
  GtkWebkitWindows* self;
  WindowId id;
  std::uint64_t load;
};

void GtkWebkitWindows::report_when_loaded(WindowId id) {
  Window* window = find(id);
  if (window == nullptr) return;
  call_in_bridge_world(
      *window, load_event_wait(), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<LoadCheck> check(static_cast<LoadCheck*>(data));
        GError* raw_error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &raw_error);
        std::unique_ptr<GError, decltype(&g_error_free)> error(raw_error, &g_error_free);
        // A document that went away before its load event is no one's to
        // report; a check that failed (its web process ended, say) reports
        // the load anyway, so that no script waits for it forever.
        const bool gone = value != nullptr && jsc_value_is_boolean(value) &&
                          !jsc_value_to_boolean(value);
        if (value != nullptr) g_object_unref(value);
        if (check->alive.expired() || gone) return;
        Window* window = check->self->find(check->id);
        if (window == nullptr || window->loads != check->load) return;
        check->self->_events->load_finished(check->id);
      },
      new LoadCheck{_alive, this, id, window->loads});
}

void GtkWebkitWindows::call_in_bridge_world(Window& window, const std::string& body,
                                            GVariant* arguments, GAsyncReadyCallback done,
                                            gpointer data) {
  webkit_web_view_call_async_javascript_function(window.view, body.data(),
                                                 static_cast<gssize>(body.size()), arguments,
                                                 BRIDGE_WORLD, nullptr, nullptr, done, data);
}

void GtkWebkitWindows::destroy(WindowId id) {
  if (Window* window = find(id)) gtk_widget_destroy(window->widget);
}

// Ending the web process stops even a page that never yields to the loop;
// the next load starts a new one.
void GtkWebkitWindows::end_page(WindowId id) {
  if (Window* window = find(id)) webkit_web_view_terminate_web_process(window->view);
}

// "download-started", already cancelled by cancel_download(): reported for
// this adapter's own windows.
void GtkWebkitWindows::download_started(WebKitWebContext*, WebKitDownload* download,
                                        GtkWebkitWindows* self) noexcept {
  try {
    WebKitWebView* view = webkit_download_get_web_view(download);
    for (const auto& [id, window] : self->_windows) {
      if (window.view != view) continue;
      const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
      self->_events->download_refused(id, uri ? uri : "");
      return;
    }
  } catch (...) {
    shell::log::error("下載處理失敗", shell::log::describe(std::current_exception()));
  }
}

void GtkWebkitWindows::close_as_user(WindowId id) {
  if (Window* window = find(id)) gtk_compat::close_as_user(GTK_WINDOW(window->widget));
}

void GtkWebkitWindows::evaluate_in_bridge_world(WindowId id, const std::string& script) {
  if (Window* window = find(id)) {
    webkit_web_view_evaluate_javascript(window->view, script.data(),
                                        static_cast<gssize>(script.size()), BRIDGE_WORLD, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// "destroy": the one place a native window ends, whether the user closed it
// or destroy() did.
void GtkWebkitWindows::destroyed(WindowId id) noexcept {
  auto it = _windows.find(id);
  if (it == _windows.end()) return;
  // Dropping an unanswered reply lets WebKit reject the page's promise.
  for (const auto& [call, pending] : it->second.replies) release(pending);
  _windows.erase(it);
  _events->window_destroyed(id);
}

void GtkWebkitWindows::evaluate(WindowId id, const std::string& script, ScriptDone done) {
  Window* window = find(id);
  if (window == nullptr) return done({});
  webkit_web_view_evaluate_javascript(
      window->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
        GError* raw_error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
        std::unique_ptr<GError, decltype(&g_error_free)> error(raw_error, &g_error_free);
        ScriptResult outcome;
        if (value == nullptr) {
          // A value the engine cannot hand over (a function, a DOM node) is
          // "no value", like any other value without a JSON form.
          if (!error || !g_error_matches(error.get(), WEBKIT_JAVASCRIPT_ERROR,
                                         WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
            outcome.error = javascript_message(error ? error->message : "JavaScript error");
          }
        } else {
          if (!jsc_value_is_undefined(value)) {
            if (char* text = jsc_value_to_json(value, 0)) {
              outcome.json = text;
              g_free(text);
            } else {
              // No JSON form (a function, a cycle): "no value", and no error
              // left behind in the page's context.
              jsc_context_clear_exception(jsc_value_get_context(value));
            }
          }
          g_object_unref(value);
        }
        (*done)(std::move(outcome));
      },
      new ScriptDone(std::move(done)));
}

std::string GtkWebkitWindows::bridge_post_function() const {
  return "(() => { const handlers = window.webkit && window.webkit.messageHandlers;"
         " const channel = handlers && handlers.korvalin;"
         " return channel && channel.postMessage.bind(channel); })()";
}

// The bridge script goes into the bridge's own world, the page's half into
// the page's world; both into the top frame only.
void GtkWebkitWindows::install_script(WebKitUserContentManager* content,
                                      const std::string& source) {
  webkit_user_content_manager_remove_all_scripts(content);
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  WebKitUserScript* page =
      webkit_user_script_new(page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);
}

// The change reaches the web process before any later navigation can commit:
// that navigation waits for this process's policy answers, which are sent
// after it.
void GtkWebkitWindows::set_bridge_script(WindowId id, const std::string& script) {
  if (Window* window = find(id)) {
    install_script(webkit_web_view_get_user_content_manager(window->view), script);
  }
}

// "script-message-with-reply-received": a call from the page, for the core.
gboolean GtkWebkitWindows::message(WindowId id, JSCValue* value,
                                   WebKitScriptMessageReply* reply) noexcept {
  try {
    Window* window = find(id);
    if (window == nullptr) return FALSE;
    std::string text;
    if (jsc_value_is_string(value)) {
      std::unique_ptr<char, decltype(&g_free)> raw(jsc_value_to_string(value), &g_free);
      if (raw) text = raw.get();
    }
    const char* page = webkit_web_view_get_uri(window->view);
    const std::uint64_t call = _next_call++;
    window->replies.emplace(call,
                            PendingReply{webkit_script_message_reply_ref(reply),
                                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    _events->bridge_message(id, text, page ? page : "", call);
    return TRUE;
  } catch (...) {
    shell::log::error("網頁呼叫處理失敗", shell::log::describe(std::current_exception()));
    return FALSE;
  }
}

std::optional<GtkWebkitWindows::PendingReply> GtkWebkitWindows::take_reply(WindowId id,
                                                                           std::uint64_t call) {
  Window* window = find(id);
  if (window == nullptr) return std::nullopt;
  auto it = window->replies.find(call);
  if (it == window->replies.end()) return std::nullopt;
  const PendingReply pending = it->second;
  window->replies.erase(it);
  return pending;
}

void GtkWebkitWindows::release(const PendingReply& pending) {
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

void GtkWebkitWindows::answer_call(WindowId id, std::uint64_t call, const std::string& answer) {
  const auto pending = take_reply(id, call);
  if (!pending) return;
  JSCValue* value = jsc_value_new_string(pending->context, answer.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  release(*pending);
}

void GtkWebkitWindows::refuse_call(WindowId id, std::uint64_t call, const std::string& message) {
  const auto pending = take_reply(id, call);
  if (!pending) return;
  webkit_script_message_reply_return_error_message(pending->reply, message.c_str());
  release(*pending);
}

void GtkWebkitWindows::drop_call(WindowId id, std::uint64_t call) {
  // Dropping an unanswered reply lets WebKit reject the page's promise.
  if (const auto pending = take_reply(id, call)) release(*pending);
}

void GtkWebkitWindows::post(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// "decide-policy": the core decides; here the engine's question and answer.
gboolean GtkWebkitWindows::decide_policy(WindowId id, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type) noexcept {
  try {
    bool allow = false;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      allow = _events->response_allowed(
          id, uri ? uri : "", webkit_response_policy_decision_is_main_frame_main_resource(response),
          webkit_response_policy_decision_is_mime_type_supported(response));
    } else {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const bool clicked = webkit_navigation_action_get_navigation_type(action) ==
                               WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                           webkit_navigation_action_is_user_gesture(action);
      allow = _events->navigation_allowed(
          id, uri ? uri : "", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, clicked);
    }
    allow ? webkit_policy_decision_use(decision) : webkit_policy_decision_ignore(decision);
  } catch (...) {
    webkit_policy_decision_ignore(decision);
    shell::log::error("導覽決定失敗", shell::log::describe(std::current_exception()));
  }
  return TRUE;
}

std::unique_ptr<Toolkit> make_gtk_toolkit() {
  if (!gtk_init_check(nullptr, nullptr)) {
    throw std::runtime_error("無法開啟顯示器，視窗無法顯示");
  }
  use_web_storage(std::nullopt);
  return std::make_unique<WindowHost>(std::make_unique<GtkWebkitWindows>());
}

std::unique_ptr<Toolkit> make_gtk_toolkit(const WebStorage& storage) {
  if (!gtk_init_check(nullptr, nullptr)) {
    throw std::runtime_error("無法開啟顯示器，視窗無法顯示");
  }
  use_web_storage(storage);
  return std::make_unique<WindowHost>(std::make_unique<GtkWebkitWindows>());
}

namespace gtk_testing {

void close_as_user(Toolkit& toolkit, WindowId window) {
  auto& host = dynamic_cast<WindowHost&>(toolkit);
  auto& windows = dynamic_cast<GtkWebkitWindows&>(host.native());
  host.calls().call<void>([&] { windows.close_as_user(window); }, [] {});
}

bool page_loaded(Toolkit& toolkit, WindowId window) {
  auto& host = dynamic_cast<WindowHost&>(toolkit);
  return host.calls().call<bool>([&] { return host.page_loaded(window); }, [] { return false; });
}

void evaluate_in_bridge_world(Toolkit& toolkit, WindowId window, const std::string& script) {
  auto& host = dynamic_cast<WindowHost&>(toolkit);
  auto& windows = dynamic_cast<GtkWebkitWindows&>(host.native());
  host.calls().call<void>([&] { windows.evaluate_in_bridge_world(window, script); }, [] {});
}

std::string bridge_secret(Toolkit& toolkit, WindowId window) {
  auto& host = dynamic_cast<WindowHost&>(toolkit);
  return host.calls().call<std::string>([&] { return host.bridge_secret(window); },
                                        [] { return std::string(); });
}

}  // namespace gtk_testing
}  // namespace shell::toolkit
