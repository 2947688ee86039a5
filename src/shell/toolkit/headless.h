// A toolkit without a display, for tests: windows are records, and a test can
// close one as a user would. Same threading contract as Toolkit.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/toolkit/toolkit.h"

namespace toolkit {

class HeadlessToolkit : public Toolkit {
 public:
  struct Record {
    WindowId id;
    WindowSpec spec;
    bool open;
  };

  WindowId create_window(const WindowSpec& spec) override;
  void on_closed(WindowId window, std::function<void()> callback) override;
  void destroy(WindowId window) override;
  void run(std::function<void()> start = {}) override;

  // Closes an open window as the user would (closed callbacks run on the
  // calling thread). Returns false when it was not open.
  bool close(WindowId window);

  // Every window ever created, in creation order. A window asked for after
  // the loop has ended is listed as never open and has no "create" event.
  std::vector<Record> windows() const;
  // The open windows' ids, in creation order.
  std::vector<WindowId> open_windows() const;
  // What happened, in order: "create <id> <title>" and "close <id>".
  std::vector<std::string> events() const;

  // Blocks until a window satisfying `pred` is open, or `timeout_ms` passes.
  // `pred` runs on the calling thread without the toolkit's lock held.
  std::optional<WindowId> wait_for_window(const std::function<bool(const Record&)>& pred,
                                          int timeout_ms = 5000) const;

 private:
  // Closes an open window: records it, then runs its callbacks with the lock
  // released (they may call back into the toolkit) and, if that was the last
  // window while run() is looping, ends the loop.
  void close_locked(std::unique_lock<std::mutex>& lock, WindowId window);
  bool any_open_locked() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  WindowId next_id_ = 1;
  std::vector<Record> records_;
  std::map<WindowId, std::vector<std::function<void()>>> callbacks_;
  std::vector<std::string> events_;
  bool loop_ended_ = false;
  bool running_ = false;
  // Closes whose callbacks are still running: the loop must not end under
  // them, since a callback may open the next window.
  int closing_ = 0;
  // Bumped on every change, so waiters can tell a missed change from none.
  std::uint64_t generation_ = 0;
};

}  // namespace toolkit
