// One answer that a caller waits for and that comes once, from the GUI
// thread: a script's value, a dialog's choice. The first settle() counts;
// later ones (the window closing after the answer came, the loop ending) do
// nothing. Internal to the toolkit; any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace shell::toolkit {

template <typename Result>
class PendingAnswer {
 public:
  void settle(Result result) {
    {
      std::lock_guard lock(_mutex);
      if (_done) return;
      _done = true;
      _result = std::move(result);
    }
    _changed.notify_all();
  }

  bool done() const {
    std::lock_guard lock(_mutex);
    return _done;
  }

  // Waits for the answer and returns it. On the GUI thread (a caller inside
  // a window callback) the answer arrives through that very loop, so
  // `turn_loop` runs it meanwhile instead of blocking it.
  Result await(bool on_gui_thread, const std::function<void()>& turn_loop) {
    if (on_gui_thread) {
      while (!done()) turn_loop();
    } else {
      std::unique_lock lock(_mutex);
      _changed.wait(lock, [this] { return _done; });
    }
    std::lock_guard lock(_mutex);
    return _result;
  }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _done = false;
  Result _result{};
};

}  // namespace shell::toolkit
