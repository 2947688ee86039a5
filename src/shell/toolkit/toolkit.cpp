/*
 * Runs functions supplied by callers so that what they throw is logged and goes no further:
 * start-up work on a new thread, a closed callback on the calling one.
 */
#include <exception>
#include <utility>

#include "shell/log/log.h"
#include "shell/platform/platform.h"
#include "shell/toolkit/toolkit_shared.h"

namespace shell::toolkit::detail {

std::thread start_boot_thread(std::function<void()> start) {
  // An empty start yields a thread that is not joinable; join() on it would throw.
  if (!start) return {};
  return std::thread([start = std::move(start)]() noexcept {
    shell::platform::set_thread_name("boot");
    try {
      start();
    } catch (...) {
      shell::log::error("啟動工作意外中止", shell::log::describe(std::current_exception()));
    }
  });
}

void run_closed_callback(const std::function<void()>& callback) noexcept {
  try {
    if (callback) callback();
  } catch (...) {
    shell::log::error("視窗關閉事件的處理失敗", shell::log::describe(std::current_exception()));
  }
}

}  // namespace shell::toolkit::detail
