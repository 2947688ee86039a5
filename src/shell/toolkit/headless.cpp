#include "shell/toolkit/headless.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "shell/toolkit/toolkit_shared.h"

namespace toolkit {

WindowId HeadlessToolkit::create_window(const WindowSpec& spec) {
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

void HeadlessToolkit::destroy(WindowId window) { close(window); }

bool HeadlessToolkit::close(WindowId window) {
  std::unique_lock lock(mutex_);
  const auto it = std::find_if(records_.begin(), records_.end(),
                               [&](const Record& r) { return r.id == window; });
  if (it == records_.end() || !it->open) return false;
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

}  // namespace toolkit
