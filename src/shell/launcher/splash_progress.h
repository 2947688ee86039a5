// The splash's status line while a start-time update is under way.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "shell/toolkit/toolkit.h"
#include "shell/update/update.h"

namespace shell::launcher {

// The id of the splash's status line (SPLASH), the element the progress
// writes to.
inline constexpr const char* SPLASH_STATUS_ID = "splash-status";

// Shows the download's percentage once it has lasted a second, at most five
// times a second, then the install. Anything else leaves the splash as it
// is. The check may begin before the splash exists; until show_in() names
// it, nothing is shown. Any thread.
class SplashProgress {
 public:
  // From now on the status line is the one of `splash` in `toolkit`.
  void show_in(shell::toolkit::Toolkit& toolkit, shell::toolkit::WindowId splash);
  // The observer to hand the start's check; `this` must outlive the check.
  update::CheckObserver observer();

 private:
  void show(const std::string& text);

  std::mutex _mutex;
  shell::toolkit::Toolkit* _toolkit = nullptr;
  shell::toolkit::WindowId _splash = 0;
  // The check's thread only.
  std::chrono::steady_clock::time_point _started{};
  std::chrono::steady_clock::time_point _shown{};
  int _percent = -1;
  bool _traced = false;
};

}  // namespace shell::launcher
