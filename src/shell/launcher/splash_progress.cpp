/*
 * Turns the update check's callbacks into text on the splash's status line. The observer's lambdas
 * decide when there is something new to say, and show() writes it by running a script in the
 * window that show_in() named. The window is shared between threads under _mutex; the timing and
 * percentage fields belong to the check's thread and take no lock.
 */
#include "shell/launcher/splash_progress.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "shell/log/log.h"
#include "shell/log/trace.h"

namespace shell::launcher {

update::CheckObserver SplashProgress::observer() {
  update::CheckObserver observer;
  observer.downloading = [this](const std::string&) {
    _started = std::chrono::steady_clock::now();
  };
  observer.progress = [this](std::uint64_t received, std::optional<std::uint64_t> total) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    // An unknown total gives no percentage, and a total of zero would be a division by zero below.
    if (!total || *total == 0 || now - _started < 1s || now - _shown < 200ms) return;
    // Capped at the total and rounded down, so it stays within 0 to 100: 2 of 3 bytes gives 66,
    // and 5 of 4 gives 100.
    const int percent = static_cast<int>(std::min<std::uint64_t>(received, *total) * 100 / *total);
    // _percent starts at -1, so 0 still counts as a change.
    if (percent == _percent) return;
    _percent = percent;
    _shown = now;
    show("正在下載更新… " + std::to_string(percent) + "%");
    if (!std::exchange(_traced, true)) shell::log::trace("splash-progress");
  };
  observer.installing = [this] {
    shell::log::trace("downloaded");
    show("正在安裝更新…");
  };
  return observer;
}

void SplashProgress::show_in(shell::toolkit::Toolkit& toolkit, shell::toolkit::WindowId splash) {
  std::lock_guard lock(_mutex);
  _toolkit = &toolkit;
  _splash = splash;
}

void SplashProgress::show(const std::string& text) {
  shell::toolkit::Toolkit* toolkit = nullptr;
  shell::toolkit::WindowId splash = 0;
  {
    // The lock covers only the copying; the script runs after its release, so a slow window does
    // not block show_in().
    std::lock_guard lock(_mutex);
    toolkit = _toolkit;
    splash = _splash;
  }
  if (toolkit == nullptr) return;
  try {
    // The text is the shell's own, with nothing to escape inside a
    // JavaScript string.
    toolkit->evaluate_js(splash, std::string("(() => { const line = document.getElementById('") +
                                     SPLASH_STATUS_ID + "'); if (line) line.textContent = '" +
                                     text + "'; })()");
  } catch (const std::exception& error) {
    shell::log::warning("無法更新啟動畫面：" + std::string(error.what()));
  }
}

}  // namespace shell::launcher
