// The start-up worker: takes the start's update check and starts a bundle,
// beside the GUI loop.
#pragma once

#include <functional>
#include <memory>

#include "shell/bundles/store.h"
#include "shell/launcher/start_check.h"
#include "shell/launcher/startup_record.h"
#include "shell/sequence/run_bundles.h"
#include "shell/toolkit/toolkit.h"

namespace shell::launcher {

// Everything boot() works with; owned by the start for the life of the
// process.
struct BootContext {
  shell::toolkit::Toolkit& toolkit;
  const shell::bundles::Store& store;
  shell::bundles::Bundle builtin;
  sequence::StartFunction start;
  StartupRecord& record;
  // The start's update check, begun before the GUI came up: boot waits for
  // its outcome (or the error it ended in).
  const StartCheck& check;
  // Called after the update check, before the first start attempt: waits
  // until the bundle runtime can take a bundle. An error here is the shell's,
  // not a bundle's, and ends in the error window.
  std::function<void()> runtime_ready = [] {};
  // What the started bundle's LauncherInfo offers; none in tests.
  std::shared_ptr<const sequence::ShellServices> services{};
};

// Waits for the update check and starts a bundle, on the start-up worker
// thread beside the GUI loop. Shows the error window when no bundle could be
// started (unless the user cancelled) and always destroys the splash last.
// Never throws.
void boot(const BootContext& context, shell::toolkit::WindowId splash);

}  // namespace shell::launcher
