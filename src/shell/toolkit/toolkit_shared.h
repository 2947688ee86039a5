// Pieces both backends share: the "boot" worker and the guards around
// window callbacks. Internal to the toolkit.
#pragma once

#include <exception>
#include <functional>
#include <thread>
#include <type_traits>

#include "shell/log/log.h"

namespace shell::toolkit::detail {

// Starts a thread named "boot" that runs `start` once. Whatever `start`
// throws is logged and swallowed, so nothing escapes the thread entry.
// Returns an empty (not joinable) thread when `start` is empty. Any thread.
std::thread start_boot_thread(std::function<void()> start);

// Runs one closed-event callback; an exception escaping it is logged and
// swallowed, because the caller is a GTK signal handler or a close that must
// still reach the other subscribers. Any thread.
void run_closed_callback(const std::function<void()>& callback) noexcept;

// Runs one callback a window event owes, with `args`; what it throws is
// logged as `what`, because the caller is an engine handler and the other
// subscribers are still owed. A callback that answers yes or no (closing)
// gives its answer; an empty one, or one that threw, answers true.
template <typename Callback, typename... Args>
bool run_callback(const Callback& callback, const char* what, const Args&... args) noexcept {
  try {
    if (!callback) return true;
    if constexpr (std::is_same_v<decltype(callback(args...)), bool>) {
      return callback(args...);
    } else {
      callback(args...);
    }
  } catch (...) {
    shell::log::error(what, shell::log::describe(std::current_exception()));
  }
  return true;
}

}  // namespace shell::toolkit::detail
