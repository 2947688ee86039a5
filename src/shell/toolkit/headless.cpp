/*
 * Keeps windows as records behind one mutex and plays a GUI loop with two flags and a condition
 * variable. Calls that change a window look its record up under the lock and add a line to the
 * event log; callbacks are copied or moved out first and run with the lock released, since they
 * may call straight back in. Each close goes through close_locked(), which also decides whether
 * the loop has ended, and run() just waits for that. Creating, closing and starting the loop raise
 * a generation counter that wait_for_window() uses to notice changes.
 */
#include "shell/toolkit/headless.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include "shell/log/log.h"
#include "shell/toolkit/bundle_files.h"

#include "shell/toolkit/toolkit_shared.h"

namespace shell::toolkit {

namespace {

void require_bundle_url(const std::string& url) {
  // A URL shorter than the prefix is compared whole and so differs, which means an empty string is
  // refused here too.
  if (url.compare(0, std::string(BUNDLE_URL_PREFIX).size(), BUNDLE_URL_PREFIX) != 0) {
    throw std::invalid_argument("a window shows only app://bundle/ URLs, not " + url);
  }
}

}  // namespace

WindowId HeadlessToolkit::create_window(const WindowSpec& spec) {
  // An empty URL is allowed, as the spec may carry its content as HTML instead. The check comes
  // before the lock and the id, so a refused spec leaves no record and uses up no number.
  if (!spec.url.empty()) require_bundle_url(spec.url);
  std::lock_guard lock(_mutex);
  const WindowId id = _next_id++;
  // After the loop has ended the window exists only as an id, never shown,
  // so a late caller gets an answer instead of an error.
  _records.push_back(Record{id, spec, !_loop_ended});
  if (!_loop_ended) _events.push_back("create " + std::to_string(id) + " " + spec.title);
  ++_generation;
  _changed.notify_all();
  return id;
}

void HeadlessToolkit::on_closed(WindowId window, std::function<void()> callback) {
  std::lock_guard lock(_mutex);
  const auto it = std::find_if(_records.begin(), _records.end(),
                               [&](const Record& r) { return r.id == window; });
  // A subscription to an unknown or closed window is dropped: its callback is neither stored nor
  // run.
  if (it == _records.end() || !it->open) return;
  _callbacks[window].push_back(std::move(callback));
}

HeadlessToolkit::Record* HeadlessToolkit::open_record_locked(WindowId window) {
  const auto it = std::find_if(_records.begin(), _records.end(),
                               [&](const Record& r) { return r.id == window; });
  // The pointer is good only while the caller holds the lock, because create_window() may
  // reallocate the vector.
  return it == _records.end() || !it->open ? nullptr : &*it;
}

void HeadlessToolkit::on_loaded(WindowId window, std::function<void()> callback) {
  std::unique_lock lock(_mutex);
  if (!open_record_locked(window)) return;
  // Copied rather than moved, because the same callback may be run just below.
  _loaded_callbacks[window].push_back(callback);
  // As with the real windows: the first subscriber hears a load nobody heard.
  if (!std::exchange(_unheard_load[window], false)) return;
  lock.unlock();
  try {
    callback();
  } catch (...) {
    shell::log::error("載入完成事件的處理失敗", shell::log::describe(std::current_exception()));
  }
}

void HeadlessToolkit::on_closing(WindowId window, std::function<bool()> callback) {
  std::lock_guard lock(_mutex);
  if (open_record_locked(window)) _closing_callbacks[window].push_back(std::move(callback));
}

void HeadlessToolkit::set_title(WindowId window, const std::string& title) {
  std::lock_guard lock(_mutex);
  if (Record* r = open_record_locked(window)) {
    r->spec.title = title;
    _events.push_back("title " + std::to_string(window) + " " + title);
  }
}

void HeadlessToolkit::load_html(WindowId window, const std::string& html) {
  std::lock_guard lock(_mutex);
  if (Record* r = open_record_locked(window)) {
    r->spec.html = html;
    r->spec.url.clear();
    _events.push_back("load-html " + std::to_string(window));
  }
}

void HeadlessToolkit::load_url(WindowId window, const std::string& url) {
  // Checked before the window is looked up, so a bad URL throws even when the window is closed.
  require_bundle_url(url);
  std::lock_guard lock(_mutex);
  if (Record* r = open_record_locked(window)) {
    r->spec.url = url;
    _events.push_back("load-url " + std::to_string(window) + " " + url);
  }
}

std::optional<std::string> HeadlessToolkit::evaluate_js(WindowId window, const std::string& script) {
  ScriptAnswers answers;
  {
    std::lock_guard lock(_mutex);
    if (!open_record_locked(window)) return std::nullopt;
    _events.push_back("evaluate " + std::to_string(window) + " " + script);
    // Copied so that the script's answer is worked out unlocked; it may use the toolkit or replace
    // the answers while it runs.
    answers = _script_answers;
  }
  if (!answers) {
    throw std::logic_error(
        "the headless toolkit runs no JavaScript: evaluate_js answers only what a test scripted");
  }
  return answers(window, script);
}

void HeadlessToolkit::script_answers(ScriptAnswers answers) {
  std::lock_guard lock(_mutex);
  _script_answers = std::move(answers);
}

bool HeadlessToolkit::finish_load(WindowId window) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(_mutex);
    if (!open_record_locked(window)) return false;
    callbacks = _loaded_callbacks[window];
    // This is a flag, not a count: two loads finished before anyone subscribes give the first
    // subscriber one call.
    if (callbacks.empty()) _unheard_load[window] = true;
  }
  for (const auto& callback : callbacks) {
    try {
      callback();
    } catch (...) {
      shell::log::error("載入完成事件的處理失敗", shell::log::describe(std::current_exception()));
    }
  }
  return true;
}

std::pair<bool, std::string> HeadlessToolkit::call_bridge(WindowId window, const std::string& method,
                                                          const std::string& args_json) {
  BridgeHandler handler;
  {
    std::lock_guard lock(_mutex);
    Record* r = open_record_locked(window);
    if (!r) return {false, "the window is closed"};
    handler = r->spec.bridge;
  }
  if (!handler) return {false, "this window has no js_api"};
  // The promise and its once flag are shared with each copy of the reply, so a handler may keep
  // one and answer later from another thread, even after this call has returned.
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto once = std::make_shared<std::once_flag>();
  std::future<std::pair<bool, std::string>> result = answer->get_future();
  BridgeReply reply = [answer, once](bool ok, const std::string& text) {
    // The first answer wins. A second set_value() on the same promise would throw, so later
    // replies are swallowed here.
    std::call_once(*once, [&] { answer->set_value({ok, text}); });
  };
  try {
    handler(method, args_json, reply);
  } catch (...) {
    // Has no effect if the handler had already replied before it threw.
    reply(false, shell::log::describe(std::current_exception()));
  }
  // Waits without a time limit, so a handler that returns without replying must have its reply
  // called from another thread.
  return result.get();
}

void HeadlessToolkit::destroy(WindowId window) {
  std::unique_lock lock(_mutex);
  if (open_record_locked(window)) close_locked(lock, window);
}

void HeadlessToolkit::destroy_all() {
  // Works from a snapshot of ids: a window opened by a closed callback meanwhile is left open, and
  // one that a callback has already closed is skipped by destroy().
  for (WindowId window : open_windows()) destroy(window);
}

bool HeadlessToolkit::close(WindowId window) {
  std::vector<std::function<bool()>> asks;
  {
    std::lock_guard lock(_mutex);
    if (!open_record_locked(window)) return false;
    asks = _closing_callbacks[window];
  }
  bool keep = false;
  // Each callback is asked even after one has refused. One that throws is logged and does not keep
  // the window open.
  for (const auto& ask : asks) {
    try {
      if (ask && !ask()) keep = true;
    } catch (...) {
      shell::log::error("視窗關閉前事件的處理失敗", shell::log::describe(std::current_exception()));
    }
  }
  if (keep) return false;
  std::unique_lock lock(_mutex);
  // A closing callback may have closed it already.
  if (!open_record_locked(window)) return false;
  close_locked(lock, window);
  return true;
}

void HeadlessToolkit::close_locked(std::unique_lock<std::mutex>& lock, WindowId window) {
  for (Record& r : _records) {
    // Marked closed before the callbacks run, so a callback that closes or destroys this window
    // again finds it closed, and nothing runs twice.
    if (r.id == window) r.open = false;
  }
  _events.push_back("close " + std::to_string(window));
  std::vector<std::function<void()>> callbacks;
  if (auto it = _callbacks.find(window); it != _callbacks.end()) {
    callbacks = std::move(it->second);
    _callbacks.erase(it);
  }
  _loaded_callbacks.erase(window);
  _closing_callbacks.erase(window);
  // Counts nested closes. If closing window 1 runs a callback that destroys window 2, the count
  // goes 1, 2, then back to 1, so the inner close cannot end the loop; the outer one brings it to
  // 0 and does.
  ++_closing;
  ++_generation;
  _changed.notify_all();

  lock.unlock();
  for (const auto& callback : callbacks) detail::run_closed_callback(callback);
  // Taken again because the counters below need it and the caller's lock object is expected to
  // come back held.
  lock.lock();

  --_closing;
  // The loop ends here, on the closing thread, rather than when run() next
  // wakes: whoever closed the last window must find the loop ended when the
  // call returns, exactly as with the GTK backend.
  if (_running && !_loop_ended && _closing == 0 && !any_open_locked()) _loop_ended = true;
  ++_generation;
  _changed.notify_all();
}

bool HeadlessToolkit::any_open_locked() const {
  return std::any_of(_records.begin(), _records.end(), [](const Record& r) { return r.open; });
}

void HeadlessToolkit::run(std::function<void()> start) {
  {
    std::lock_guard lock(_mutex);
    _running = true;
    // With nothing open the loop is over before it begins; `start` then
    // meets the ended loop, never a half-started one.
    if (!any_open_locked() && _closing == 0) _loop_ended = true;
    ++_generation;
    _changed.notify_all();
  }
  // Started with the lock released and after the running flag is set, so `start` can create and
  // close windows at once and closing the last one ends the loop.
  std::thread boot = detail::start_boot_thread(std::move(start));
  {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _loop_ended; });
  }
  // Joined without the lock, since `start` may still be calling the toolkit. run() therefore
  // returns only after both the loop and a joinable boot thread are done.
  if (boot.joinable()) boot.join();
  std::lock_guard lock(_mutex);
  // The ended flag stays set, so windows created from now on are recorded as never open.
  _running = false;
}

std::vector<HeadlessToolkit::Record> HeadlessToolkit::windows() const {
  std::lock_guard lock(_mutex);
  return _records;
}

std::vector<WindowId> HeadlessToolkit::open_windows() const {
  std::lock_guard lock(_mutex);
  std::vector<WindowId> ids;
  for (const Record& r : _records) {
    if (r.open) ids.push_back(r.id);
  }
  return ids;
}

std::vector<std::string> HeadlessToolkit::events() const {
  std::lock_guard lock(_mutex);
  return _events;
}

std::optional<WindowId> HeadlessToolkit::wait_for_window(
    const std::function<bool(const Record&)>& pred, int timeout_ms) const {
  // Fixed once, so repeated scans and the time spent in the predicate all count against the same
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(_mutex);
  for (;;) {
    // Copies, because the records may change or move while the predicate runs unlocked.
    std::vector<Record> open;
    for (const Record& r : _records) {
      if (r.open) open.push_back(r);
    }
    // Read under the same lock as the copies. If it is 7 here and a window is created during the
    // predicate, it becomes 8 and the wait below returns at once for another scan, instead of
    // sleeping through the change.
    const std::uint64_t seen = _generation;
    // The predicate is the test's code: run it unlocked so that it may use
    // the toolkit itself.
    lock.unlock();
    for (const Record& r : open) {
      if (pred(r)) return r.id;
    }
    lock.lock();
    if (!_changed.wait_until(lock, deadline, [&] { return _generation != seen; })) {
      return std::nullopt;
    }
  }
}

}  // namespace shell::toolkit
