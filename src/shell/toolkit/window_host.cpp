#include "shell/toolkit/window_host.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>

#include "shell/log/log.h"
#include "shell/log/trace.h"
#include "shell/toolkit/bridge_message.h"
#include "shell/toolkit/bundle_files.h"
#include "shell/toolkit/external.h"
#include "shell/toolkit/navigation.h"
#include "shell/toolkit/pending_answer.h"
#include "shell/toolkit/toolkit_shared.h"

namespace shell::toolkit {
namespace {

void require_bundle_url(const std::string& url) {
  if (url.compare(0, std::string(BUNDLE_URL_PREFIX).size(), BUNDLE_URL_PREFIX) != 0) {
    throw std::invalid_argument("a window shows only app://bundle/ URLs, not " + url);
  }
}

constexpr const char* LOADED_FAILED = "載入完成事件的處理失敗";

constexpr const char* REFUSED_PAGE = "視窗只顯示自己的內容，已拒絕前往：";

// What a window whose page was stopped shows instead: the page itself would
// start its flood again.
constexpr const char* STOPPED_PAGE_HTML =
    "<!DOCTYPE html><meta charset=\"utf-8\">"
    "<body style=\"font-family:sans-serif;margin:2em\">"
    "<p>這個視窗的內容一再嘗試前往別處，已經停止。</p>"
    "<p>請關閉視窗後再試一次。</p></body>";

// A URL from a page, short enough for one line of the log.
std::string shown_uri(const std::string& uri) { return uri.substr(0, 200); }

}  // namespace

// One evaluate_js() waiting for its answer: the script's own, or "no value"
// when the window or the loop goes first.
class WindowHost::Evaluation : public PendingAnswer<ScriptResult> {};

WindowHost::WindowHost(std::unique_ptr<NativeWindows> native, Clock clock)
    : _native(std::move(native)),
      _calls(std::make_shared<GuiCalls>(
          [native = _native.get()](std::function<void()> task) { native->post(std::move(task)); })),
      _post_function(_native->bridge_post_function()),
      _clock(std::move(clock)) {
  _native->attach(*this);
}

WindowHost::~WindowHost() {
  // Nobody may wait on a loop that is gone: answer what is queued, then take
  // the windows down without their callbacks.
  end_loop();
  destroy_remaining();
}

WindowHost::Window* WindowHost::find(WindowId window) {
  auto it = _windows.find(window);
  return it == _windows.end() ? nullptr : &it->second;
}

// Enters the ended state: every queued call is answered without the loop,
// and later ones never queue. Only the first call does anything. GUI thread.
void WindowHost::end_loop() {
  if (!_calls->end()) return;
  // A thread waiting for a script's value must not outlive the loop that
  // would have delivered it.
  for (auto& [id, window] : _windows) {
    for (const auto& evaluation : window.evaluations) evaluation->settle({});
    cancel_dialogs(id, window);
  }
  end_clipboard_reads();
  if (_looping) _native->quit_loop();
}

void WindowHost::destroy_remaining() {
  // Emptying the map first turns the destroyed events into no-ops: after the
  // loop no callback is owed.
  const auto remaining = std::exchange(_windows, {});
  for (const auto& [id, window] : remaining) _native->destroy(id);
}

WindowId WindowHost::create_window(const WindowSpec& spec) {
  if (!spec.url.empty()) require_bundle_url(spec.url);
  check_sizes(spec);
  return _calls->call<WindowId>([&] { return create_on_gui(spec); }, [&] { return _next_id++; });
}

WindowId WindowHost::create_on_gui(const WindowSpec& spec) {
  const WindowId id = _next_id++;
  Window& window = _windows[id];
  window.bridge = spec.bridge;
  window.next_secret = new_bridge_secret();
  window.loading_html = spec.url.empty();
  place(window, spec);
  try {
    _native->create(id, spec, bridge_script(_post_function, window.next_secret));
  } catch (...) {
    _windows.erase(id);
    throw;
  }
  return id;
}

void WindowHost::on_open(WindowId window, const std::function<void(Window&)>& gui_call) {
  _calls->call<void>(
      [&] {
        if (Window* w = find(window)) gui_call(*w);
      },
      [] {});
}

void WindowHost::on_closed(WindowId window, std::function<void()> callback) {
  on_open(window, [&](Window& w) { w.closed_callbacks.push_back(std::move(callback)); });
}

void WindowHost::on_loaded(WindowId window, std::function<void()> callback) {
  on_open(window, [&](Window& w) {
    w.loaded_callbacks.push_back(callback);
    // `w` may not survive the callback (it may close the window).
    if (std::exchange(w.unheard_load, false)) detail::run_callback(callback, LOADED_FAILED);
  });
}

void WindowHost::on_closing(WindowId window, std::function<bool()> callback) {
  on_open(window, [&](Window& w) { w.closing_callbacks.push_back(std::move(callback)); });
}

void WindowHost::destroy(WindowId window) {
  on_open(window, [&](Window&) { _native->destroy(window); });
}

void WindowHost::destroy_all() {
  _calls->call<void>(
      [&] {
        // A closed callback may close another window or open a new one; the
        // new one is not closed here.
        std::vector<WindowId> open;
        for (const auto& [id, window] : _windows) open.push_back(id);
        for (WindowId id : open) {
          if (find(id)) _native->destroy(id);
        }
      },
      [] {});
}

void WindowHost::set_title(WindowId window, const std::string& title) {
  on_open(window, [&](Window&) { _native->set_title(window, title); });
}

void WindowHost::load_html(WindowId window, const std::string& html) {
  on_open(window, [&](Window& w) { load_own_html(w, window, html); });
}

void WindowHost::load_own_html(Window& shown, WindowId window, const std::string& html) {
  shown.loading_html = true;
  _native->load_html(window, html);
}

void WindowHost::load_url(WindowId window, const std::string& url) {
  require_bundle_url(url);
  on_open(window, [&](Window& w) {
    w.loading_html = false;
    _native->load_url(window, url);
  });
}

std::optional<std::string> WindowHost::evaluate_js(WindowId window, const std::string& script) {
  auto evaluation = std::make_shared<Evaluation>();
  // Asked before the call: once the script runs, the host may end (and
  // answer it) at any moment, and another thread must not touch it then.
  const bool on_gui_thread = _calls->on_gui_thread();
  const bool started = _calls->call<bool>(
      [&] { return start_evaluation(window, script, evaluation); }, [] { return false; });
  if (!started) return std::nullopt;
  ScriptResult result = evaluation->await(on_gui_thread, [this] { _native->iterate(); });
  if (result.error) throw JavascriptError(*result.error);
  return result.json;
}

bool WindowHost::start_evaluation(WindowId id, const std::string& script,
                                  const std::shared_ptr<Evaluation>& evaluation) {
  Window* window = find(id);
  if (window == nullptr) return false;
  auto& list = window->evaluations;
  list.erase(std::remove_if(list.begin(), list.end(), [](const auto& e) { return e->done(); }),
             list.end());
  list.push_back(evaluation);
  if (window->loading) {
    window->waiting.emplace_back(script, evaluation);
  } else {
    run_script(id, script, evaluation);
  }
  return true;
}

void WindowHost::run_script(WindowId window, const std::string& script,
                            const std::shared_ptr<Evaluation>& evaluation) {
  _native->evaluate(window, script,
                    [evaluation](ScriptResult result) { evaluation->settle(std::move(result)); });
}

bool WindowHost::page_loaded(WindowId window) const {
  auto it = _windows.find(window);
  return it != _windows.end() && it->second.loaded;
}

std::string WindowHost::bridge_secret(WindowId window) const {
  auto it = _windows.find(window);
  return it == _windows.end() ? std::string() : it->second.secret;
}

void WindowHost::run(std::function<void()> start) {
  if (!_calls->on_gui_thread()) {
    throw std::logic_error("toolkit run() called off the thread that created the toolkit");
  }
  if (_windows.empty() || _calls->ended()) {
    // Nothing to show: the loop is over before it starts, and `start` meets
    // the ended state rather than a loop that may or may not be running.
    end_loop();
    std::thread boot = detail::start_boot_thread(std::move(start));
    if (boot.joinable()) boot.join();
    return;
  }
  std::thread boot = detail::start_boot_thread(std::move(start));
  _looping = true;
  _native->run_loop();
  _looping = false;
  // Normally entered already by the last window's close; this covers a loop
  // quit by anyone else. Either way `boot` can no longer block on the loop,
  // so joining it cannot hang on us.
  end_loop();
  if (boot.joinable()) boot.join();
  destroy_remaining();
}

void WindowHost::load_started(WindowId id) {
  if (Window* window = find(id)) window->loading = true;
}

// The document that just committed received the script with `next_secret`;
// it becomes the only secret that counts, and the next document gets a new
// one, so that a secret that leaked from one document is worth nothing in
// the next. Calls of the document that is gone are never answered: an
// answer meant for it must not reach its successor.
void WindowHost::document_committed(WindowId id) {
  try {
    Window* window = find(id);
    if (window == nullptr) return;
    window->loading_html = false;
    window->secret = std::exchange(window->next_secret, new_bridge_secret());
    _native->set_bridge_script(id, bridge_script(_post_function, window->next_secret));
    for (std::uint64_t call : std::exchange(window->calls, {})) _native->drop_call(id, call);
  } catch (...) {
    shell::log::error("載入事件處理失敗", shell::log::describe(std::current_exception()));
  }
}

void WindowHost::load_finished(WindowId id) {
  try {
    Window* window = find(id);
    if (window == nullptr) return;
    window->loading = false;
    if (!window->loaded) {
      window->loaded = true;
      // The start-up benchmark's mark: a window's page first finished loading.
      shell::log::trace("load-finished");
    }
    // Before the waiting scripts and the callbacks, which may emit more.
    deliver_held_events(id, *window);
    for (auto& [script, evaluation] : std::exchange(window->waiting, {})) {
      run_script(id, script, evaluation);
    }
    const auto callbacks = window->loaded_callbacks;
    if (callbacks.empty()) window->unheard_load = true;
    for (const auto& callback : callbacks) detail::run_callback(callback, LOADED_FAILED);
  } catch (...) {
    shell::log::error("載入事件處理失敗", shell::log::describe(std::current_exception()));
  }
}

bool WindowHost::close_requested(WindowId id) {
  Window* window = find(id);
  if (window == nullptr) return true;
  // A copy: a callback may subscribe, or close the window itself.
  const auto callbacks = window->closing_callbacks;
  bool keep = false;
  for (const auto& callback : callbacks) {
    if (!detail::run_callback(callback, "視窗關閉前事件的處理失敗")) keep = true;
  }
  return !keep;
}

// The one place a window ends, whether the user closed it or destroy() did,
// so the callbacks run exactly once.
void WindowHost::window_destroyed(WindowId id) {
  try {
    auto it = _windows.find(id);
    if (it == _windows.end()) return;
    auto callbacks = std::move(it->second.closed_callbacks);
    for (const auto& evaluation : it->second.evaluations) evaluation->settle({});
    cancel_dialogs(id, it->second);
    if (auto left_out = it->second.warnings.flush()) shell::log::warning(*left_out);
    _windows.erase(it);
    for (const auto& callback : callbacks) detail::run_closed_callback(callback);
    // Checked after the callbacks: one of them may have opened the next window.
    if (_looping && _windows.empty()) end_loop();
  } catch (...) {
    shell::log::error("視窗關閉處理失敗", shell::log::describe(std::current_exception()));
  }
}

void WindowHost::user_gesture(WindowId id) {
  if (Window* window = find(id)) ++window->gestures;
}

// The window shows only its own content. Links the user clicks to the web or
// to mail go to the user's own programs, one per press.
bool WindowHost::navigation_allowed(WindowId id, const std::string& uri, bool new_window,
                                    bool link_click) {
  try {
    const Window* shown = find(id);
    switch (decide_navigation(uri, new_window, link_click, shown && shown->loading_html)) {
      case NavigationVerdict::ALLOW:
        return true;
      case NavigationVerdict::EXTERNAL: {
        // An engine may count a script's clicks during a press as the user's
        // too; the press itself can be spent only once.
        Window* window = find(id);
        if (window == nullptr || window->gesture_used >= window->gestures) {
          refuse(id, "一次點按只開啟一個外部連結，已拒絕：" + shown_uri(uri));
          return false;
        }
        window->gesture_used = window->gestures;
        open_external(page_mailto(uri));
        return false;
      }
      case NavigationVerdict::REFUSE:
        refuse(id, REFUSED_PAGE + shown_uri(uri));
        return false;
    }
  } catch (...) {
    shell::log::error("導覽決定失敗", shell::log::describe(std::current_exception()));
  }
  return false;
}

bool WindowHost::response_allowed(WindowId id, const std::string& uri, bool main_document,
                                  bool showable) {
  try {
    const bool allowed = decide_response(uri, main_document, showable);
    // A document the engine cannot show is not the page's doing to report.
    if (!allowed && main_document && !is_own_page(uri)) refuse(id, REFUSED_PAGE + shown_uri(uri));
    return allowed;
  } catch (...) {
    shell::log::error("導覽決定失敗", shell::log::describe(std::current_exception()));
  }
  return false;
}

void WindowHost::download_refused(WindowId id, const std::string& uri) {
  try {
    refuse(id, "視窗不下載檔案，已取消：" + shown_uri(uri));
  } catch (...) {
    shell::log::error("下載處理失敗", shell::log::describe(std::current_exception()));
  }
}

// A page decides how often these happen, so each window writes only a few
// of them in full; the rest are counted into one line a minute.
void WindowHost::warn(WindowId id, const std::string& message) {
  Window* window = find(id);
  WarningLimit& limit = window ? window->warnings : _windowless_warnings;
  if (auto line = limit.admit(message, _clock())) shell::log::warning(*line);
}

void WindowHost::refuse(WindowId id, const std::string& message) {
  warn(id, message);
  Window* window = find(id);
  if (window == nullptr || window->stopping || !window->refusals.overrun(_clock())) return;
  stop_page(id);
}

// A page that keeps sending its window away costs the engine memory with
// every attempt, and the warnings alone would not end it: its page ends and
// the window shows a notice instead. The stop runs from the loop, because
// the engine is in the middle of asking about a navigation now.
void WindowHost::stop_page(WindowId id) {
  Window* window = find(id);
  window->stopping = true;
  if (auto left_out = window->warnings.flush()) shell::log::warning(*left_out);
  shell::log::warning("視窗的內容在 " + std::to_string(RefusalBudget::FLOOD_SPAN.count()) +
                      " 秒內被拒絕前往超過 " + std::to_string(RefusalBudget::FLOOD_REFUSALS) +
                      " 次，已停止並改顯示說明");
  _native->post([this, alive = std::weak_ptr<char>(_alive), id] {
    if (alive.expired()) return;
    try {
      Window* window = find(id);
      if (window == nullptr) return;
      window->stopping = false;
      _native->end_page(id);
      load_own_html(*window, id, STOPPED_PAGE_HTML);
    } catch (...) {
      shell::log::error("停止視窗內容失敗", shell::log::describe(std::current_exception()));
    }
  });
}

// A call from the page. Only a message with the secret of the document on
// show, sent while the window shows its own page, reaches the handler;
// anything else is refused at once.
void WindowHost::bridge_message(WindowId id, std::string_view text, const std::string& page_url,
                                std::uint64_t call) {
  try {
    Window* window = find(id);
    const std::optional<BridgeCall> message = window ? read_bridge_message(text, window->secret)
                                                     : std::nullopt;
    if (!message || !is_own_page(page_url)) {
      _native->refuse_call(id, call, std::string(CALL_REFUSED));
      return;
    }
    if (!window->bridge) {
      _native->refuse_call(id, call, "this window has no js_api");
      return;
    }
    window->calls.insert(call);
    const BridgeHandler handler = window->bridge;  // `window` may not outlive the handler
    // Holds the calls, not the host: a bundle thread may answer after the
    // host is gone, and then meets the ended calls.
    BridgeReply reply = [this, calls = _calls, id, call](bool ok, const std::string& result) {
      const std::string answer = bridge_answer(ok, result);
      calls->call<void>([&] { deliver_answer(id, call, answer); }, [] {});
    };
    try {
      handler(message->name, message->args, reply);
    } catch (...) {
      reply(false, shell::log::describe(std::current_exception()));
    }
  } catch (...) {
    shell::log::error("網頁呼叫處理失敗", shell::log::describe(std::current_exception()));
  }
}

// Only the first answer to a call of the document on show reaches the page.
// A closed window's calls are the engine's to settle (a page that still
// waits, as the tests' fake does, gets its answer); the calls of a replaced
// document were dropped and get nothing.
void WindowHost::deliver_answer(WindowId id, std::uint64_t call, const std::string& answer) {
  Window* window = find(id);
  if (window != nullptr && window->calls.erase(call) == 0) return;
  _native->answer_call(id, call, answer);
}

}  // namespace shell::toolkit
