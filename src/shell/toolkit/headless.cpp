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
  if (url.compare(0, std::string(BUNDLE_URL_PREFIX).size(), BUNDLE_URL_PREFIX) != 0) {
    throw std::invalid_argument("a window shows only app://bundle/ URLs, not " + url);
  }
}

}  // namespace

WindowId HeadlessToolkit::create_window(const WindowSpec& spec) {
  if (!spec.url.empty()) require_bundle_url(spec.url);
  std::lock_guard lock(mutex_);
  const WindowId id = next_id_++;
  // After the loop has ended the window exists only as an id, never shown,
  // so a late caller gets an answer instead of an error.
  records_.push_back(Record{id, spec, !loop_ended_});
  if (!loop_ended_) events_.push_back("create " + std::to_string(id) + " " + spec.title);
  ++generation_;
  changed_.notify_all();
  return id;
}

void HeadlessToolkit::on_closed(WindowId window, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(records_.begin(), records_.end(),
                               [&](const Record& r) { return r.id == window; });
  if (it == records_.end() || !it->open) return;
  callbacks_[window].push_back(std::move(callback));
}

HeadlessToolkit::Record* HeadlessToolkit::open_record_locked(WindowId window) {
  const auto it = std::find_if(records_.begin(), records_.end(),
                               [&](const Record& r) { return r.id == window; });
  return it == records_.end() || !it->open ? nullptr : &*it;
}

void HeadlessToolkit::on_loaded(WindowId window, std::function<void()> callback) {
  std::unique_lock lock(mutex_);
  if (!open_record_locked(window)) return;
  loaded_callbacks_[window].push_back(callback);
  // As with the real windows: the first subscriber hears a load nobody heard.
  if (!std::exchange(unheard_load_[window], false)) return;
  lock.unlock();
  try {
    callback();
  } catch (...) {
    shell::log::error("載入完成事件的處理失敗", shell::log::describe(std::current_exception()));
  }
}

void HeadlessToolkit::on_closing(WindowId window, std::function<bool()> callback) {
  std::lock_guard lock(mutex_);
  if (open_record_locked(window)) closing_callbacks_[window].push_back(std::move(callback));
}

void HeadlessToolkit::set_title(WindowId window, const std::string& title) {
  std::lock_guard lock(mutex_);
  if (Record* r = open_record_locked(window)) {
    r->spec.title = title;
    events_.push_back("title " + std::to_string(window) + " " + title);
  }
}

void HeadlessToolkit::load_html(WindowId window, const std::string& html) {
  std::lock_guard lock(mutex_);
  if (Record* r = open_record_locked(window)) {
    r->spec.html = html;
    r->spec.url.clear();
    events_.push_back("load-html " + std::to_string(window));
  }
}

void HeadlessToolkit::load_url(WindowId window, const std::string& url) {
  require_bundle_url(url);
  std::lock_guard lock(mutex_);
  if (Record* r = open_record_locked(window)) {
    r->spec.url = url;
    events_.push_back("load-url " + std::to_string(window) + " " + url);
  }
}

std::optional<std::string> HeadlessToolkit::evaluate_js(WindowId window, const std::string& script) {
  ScriptAnswers answers;
  {
    std::lock_guard lock(mutex_);
    if (!open_record_locked(window)) return std::nullopt;
    events_.push_back("evaluate " + std::to_string(window) + " " + script);
    answers = script_answers_;
  }
  if (!answers) {
    throw std::logic_error(
        "the headless toolkit runs no JavaScript: evaluate_js answers only what a test scripted");
  }
  return answers(window, script);
}

void HeadlessToolkit::script_answers(ScriptAnswers answers) {
  std::lock_guard lock(mutex_);
  script_answers_ = std::move(answers);
}

bool HeadlessToolkit::finish_load(WindowId window) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (!open_record_locked(window)) return false;
    callbacks = loaded_callbacks_[window];
    if (callbacks.empty()) unheard_load_[window] = true;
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
    std::lock_guard lock(mutex_);
    Record* r = open_record_locked(window);
    if (!r) return {false, "the window is closed"};
    handler = r->spec.bridge;
  }
  if (!handler) return {false, "this window has no js_api"};
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto once = std::make_shared<std::once_flag>();
  std::future<std::pair<bool, std::string>> result = answer->get_future();
  BridgeReply reply = [answer, once](bool ok, const std::string& text) {
    std::call_once(*once, [&] { answer->set_value({ok, text}); });
  };
  try {
    handler(method, args_json, reply);
  } catch (...) {
    reply(false, shell::log::describe(std::current_exception()));
  }
  return result.get();
}

void HeadlessToolkit::destroy(WindowId window) {
  std::unique_lock lock(mutex_);
  if (open_record_locked(window)) close_locked(lock, window);
}

bool HeadlessToolkit::close(WindowId window) {
  std::vector<std::function<bool()>> asks;
  {
    std::lock_guard lock(mutex_);
    if (!open_record_locked(window)) return false;
    asks = closing_callbacks_[window];
  }
  bool keep = false;
  for (const auto& ask : asks) {
    try {
      if (ask && !ask()) keep = true;
    } catch (...) {
      shell::log::error("視窗關閉前事件的處理失敗", shell::log::describe(std::current_exception()));
    }
  }
  if (keep) return false;
  std::unique_lock lock(mutex_);
  // A closing callback may have closed it already.
  if (!open_record_locked(window)) return false;
  close_locked(lock, window);
  return true;
}

void HeadlessToolkit::close_locked(std::unique_lock<std::mutex>& lock, WindowId window) {
  for (Record& r : records_) {
    if (r.id == window) r.open = false;
  }
  events_.push_back("close " + std::to_string(window));
  std::vector<std::function<void()>> callbacks;
  if (auto it = callbacks_.find(window); it != callbacks_.end()) {
    callbacks = std::move(it->second);
    callbacks_.erase(it);
  }
  loaded_callbacks_.erase(window);
  closing_callbacks_.erase(window);
  ++closing_;
  ++generation_;
  changed_.notify_all();

  lock.unlock();
  for (const auto& callback : callbacks) detail::run_closed_callback(callback);
  lock.lock();

  --closing_;
  // The loop ends here, on the closing thread, rather than when run() next
  // wakes: whoever closed the last window must find the loop ended when the
  // call returns, exactly as with the GTK backend.
  if (running_ && !loop_ended_ && closing_ == 0 && !any_open_locked()) loop_ended_ = true;
  ++generation_;
  changed_.notify_all();
}

bool HeadlessToolkit::any_open_locked() const {
  return std::any_of(records_.begin(), records_.end(), [](const Record& r) { return r.open; });
}

void HeadlessToolkit::run(std::function<void()> start) {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    // With nothing open the loop is over before it begins; `start` then
    // meets the ended loop, never a half-started one.
    if (!any_open_locked() && closing_ == 0) loop_ended_ = true;
    ++generation_;
    changed_.notify_all();
  }
  std::thread boot = detail::start_boot_thread(std::move(start));
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return loop_ended_; });
  }
  if (boot.joinable()) boot.join();
  std::lock_guard lock(mutex_);
  running_ = false;
}

std::vector<HeadlessToolkit::Record> HeadlessToolkit::windows() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<WindowId> HeadlessToolkit::open_windows() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowId> ids;
  for (const Record& r : records_) {
    if (r.open) ids.push_back(r.id);
  }
  return ids;
}

std::vector<std::string> HeadlessToolkit::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<WindowId> HeadlessToolkit::wait_for_window(
    const std::function<bool(const Record&)>& pred, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(mutex_);
  for (;;) {
    std::vector<Record> open;
    for (const Record& r : records_) {
      if (r.open) open.push_back(r);
    }
    const std::uint64_t seen = generation_;
    // The predicate is the test's code: run it unlocked so that it may use
    // the toolkit itself.
    lock.unlock();
    for (const Record& r : open) {
      if (pred(r)) return r.id;
    }
    lock.lock();
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      return std::nullopt;
    }
  }
}

}  // namespace shell::toolkit
