// Pieces both backends share: the "boot" worker and the guard around
// closed-event callbacks. Internal to the toolkit.
#pragma once

#include <functional>
#include <thread>

namespace shell::toolkit::detail {

// Starts a thread named "boot" that runs `start` once. Whatever `start`
// throws is logged and swallowed, so nothing escapes the thread entry.
// Returns an empty (not joinable) thread when `start` is empty. Any thread.
std::thread start_boot_thread(std::function<void()> start);

// Runs one closed-event callback; an exception escaping it is logged and
// swallowed, because the caller is a GTK signal handler or a close that must
// still reach the other subscribers. Any thread.
void run_closed_callback(const std::function<void()>& callback) noexcept;

}  // namespace shell::toolkit::detail
