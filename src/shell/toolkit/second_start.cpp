// The second start, the core's half: the bundle's subscribers, or else the
// window to bring forward. The adapter only reports which window got the
// focus; which window comes forward, closed windows and threads are decided
// here.
#include <algorithm>
#include <utility>

#include "shell/log/log.h"
#include "shell/toolkit/window_host.h"

namespace shell::toolkit {

void WindowHost::on_second_start(std::function<void()> callback) {
  if (!callback) return;
  // A post, like second_start(): a subscriber made before a second start
  // that the same thread passes on next is one that start finds.
  _calls->post([this, callback = std::move(callback)]() mutable {
    _second_start_callbacks.push_back(std::move(callback));
  });
}

void WindowHost::second_start() {
  // Never waits: the listener that passes a second start on must stay free
  // to take the next one, and to end with the shell.
  _calls->post([this] {
    if (!_second_start_callbacks.empty()) {
      // A copy: a subscriber may subscribe another.
      const auto callbacks = _second_start_callbacks;
      for (const auto& callback : callbacks) {
        try {
          callback();
        } catch (...) {
          shell::log::error("第二次啟動的處理失敗", shell::log::describe(std::current_exception()));
        }
      }
      return;
    }
    if (const auto window = front_candidate()) focus(*window);
  });
}

void WindowHost::focused(WindowId window) {
  if (!is_open(window)) return;
  // Closed windows leave the order here, so that it holds no more than the
  // windows that had the focus since the last report.
  std::erase_if(_focus_order, [&](WindowId id) { return id == window || !is_open(id); });
  _focus_order.push_back(window);
}

std::optional<WindowId> WindowHost::front_candidate() const {
  for (auto it = _focus_order.rbegin(); it != _focus_order.rend(); ++it) {
    if (is_open(*it)) return *it;
  }
  // No open window has had the focus (a window system that gives none, or
  // windows made since): ids grow, so the last open one is the newest.
  if (_windows.empty()) return std::nullopt;
  return _windows.rbegin()->first;
}

}  // namespace shell::toolkit
