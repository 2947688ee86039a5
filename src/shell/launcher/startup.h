// Start-up: the order in which the shell comes up, the start-up worker
// (boot) and the splash's closed handler.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/bundles/store.h"
#include "shell/sequence/run_bundles.h"
#include "shell/toolkit/toolkit.h"
#include "shell/update/update.h"

namespace shell::launcher {

// The only data the shell shares between threads: whether the user closed the
// splash before a bundle started, and the started bundle's shutdown action.
// Guarded by one mutex; any thread.
class StartupRecord {
 public:
  bool cancelled() const;
  // A bundle counts as started once its shutdown action is recorded, even an
  // empty one.
  bool started() const;
  void set_shutdown(sequence::ShutdownAction action);
  // The recorded action, or nothing when no bundle started.
  std::optional<sequence::ShutdownAction> shutdown() const;
  // The splash's closed handler: cancels unless a bundle has started.
  void on_splash_closed();

 private:
  mutable std::mutex _mutex;
  bool _cancelled = false;
  std::optional<sequence::ShutdownAction> _shutdown;
};

// Everything boot() works with; owned by main() for the life of the process.
struct BootContext {
  shell::toolkit::Toolkit& toolkit;
  const shell::bundles::Store& store;
  shell::bundles::Bundle builtin;
  std::filesystem::path data_folder;
  std::string os_name;
  sequence::StartFunction start;
  update::Fetch fetch;
  std::string public_key;
  StartupRecord& record;
  // Called after the update check, before the first start attempt: waits
  // until the bundle runtime can take a bundle. An error here is the shell's,
  // not a bundle's, and ends in the error window.
  std::function<void()> runtime_ready = [] {};
  // The range fetch of a partial download; without one every update is a
  // full download.
  update::RangeFetch fetch_range = update::http_get_range;
  // What the started bundle's LauncherInfo offers; none in tests.
  std::shared_ptr<const sequence::ShellServices> services{};
  // The start's update check, begun before the GUI came up: boot waits for
  // its result (or the error it ended in). Empty: boot runs the check itself.
  std::function<update::CheckOutcome()> checked{};
};

// The splash's status line while a start-time update is under way: the
// download's percentage once it has lasted a second, at most five times a
// second, then the install. Anything else leaves the splash as it is.
// The check may begin before the splash exists; until show_in() names it,
// nothing is shown. Any thread.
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

// Checks for updates and starts a bundle, on the start-up worker thread
// beside the GUI loop. Shows the error window when no bundle could be started
// (unless the user cancelled) and always destroys the splash last. Never
// throws.
void boot(const BootContext& context, shell::toolkit::WindowId splash);

// The shell's entry point. `public_key` is the release key downloads must be
// signed with (linked into each executable). Returns 0 after a normal run;
// errors before the splash and errors of the bundle's shutdown action give 1
// (the message goes to standard error). Main thread.
int main(int argc, char** argv, const std::string& public_key);

}  // namespace shell::launcher
