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

  // Every window ever created, in creation order.
  std::vector<Record> windows() const;
  // The open windows' ids, in creation order.
  std::vector<WindowId> open_windows() const;
  // What happened, in order: "create <id> <title>" and "close <id>".
  std::vector<std::string> events() const;

  // Blocks until a window satisfying `pred` is open, or `timeout_ms` passes.
  std::optional<WindowId> wait_for_window(const std::function<bool(const Record&)>& pred,
                                          int timeout_ms = 5000) const;

 private:
  void close_locked(std::unique_lock<std::mutex>& lock, WindowId window);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  WindowId next_id_ = 1;
  std::vector<Record> records_;
  std::map<WindowId, std::vector<std::function<void()>>> callbacks_;
  std::vector<std::string> events_;
  bool loop_ended_ = false;
};

}  // namespace toolkit
