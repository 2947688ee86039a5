#include "shell/launcher/waitable_thread.h"

#include <exception>

#include "shell/log/log.h"
#include "shell/platform/platform.h"

namespace shell::launcher {

WaitableThread::WaitableThread(std::function<void()> work, const char* name)
    : _thread([this, name, work = std::move(work)]() noexcept {
        shell::platform::set_thread_name(name);
        try {
          work();
        } catch (...) {
          shell::log::error("無法啟動", shell::log::describe(std::current_exception()));
        }
        std::lock_guard lock(_mutex);
        _done = true;
        _changed.notify_all();
      }) {}

WaitableThread::~WaitableThread() {
  if (_thread.joinable()) _thread.detach();
}

bool WaitableThread::join_within(std::chrono::steady_clock::duration limit) {
  {
    std::unique_lock lock(_mutex);
    if (!_changed.wait_for(lock, limit, [this] { return _done; })) return false;
  }
  if (_thread.joinable()) _thread.join();
  return true;
}

}  // namespace shell::launcher
