#include "shell/launcher/boot.h"

#include "shell/launcher/shell_windows.h"
#include "shell/log/log.h"
#include "shell/log/trace.h"

namespace shell::launcher {
namespace {

// The check's outcome taken, the runtime awaited, a bundle started and its
// shutdown action recorded. Throws what ends the start.
void start_bundle(const BootContext& context) {
  shell::log::trace("boot");
  const update::CheckOutcome outcome = context.check.outcome();
  shell::log::trace("checked");
  context.runtime_ready();
  auto started = sequence::run_bundles(
      context.store, context.builtin, context.start, outcome.shell_update_url, outcome.target,
      [&record = context.record] { return record.cancelled(); }, context.services);
  context.record.set_shutdown(std::move(started.second));
  // The transfer the start gave up on goes on behind the running bundle,
  // which finds it with check_for_update(); the next start runs its result.
  if (outcome.overdue && context.services && context.services->check_for_update) {
    context.services->check_for_update(started.first, {});
  }
}

}  // namespace

void boot(const BootContext& context, shell::toolkit::WindowId splash) {
  auto show_error = [&](const std::exception& error) {
    shell::log::error("無法啟動", shell::log::describe(error));
    context.toolkit.create_window(error_window(error.what()));
  };
  try {
    try {
      start_bundle(context);
    } catch (const sequence::LaunchError& error) {
      // After the user closed the splash, a failed start is no news to them.
      if (!context.record.cancelled()) show_error(error);
    } catch (const std::exception& error) {
      show_error(error);
    }
  } catch (const std::exception& error) {
    // Not even the error window could be shown; the log is all that is left.
    shell::log::error("無法啟動", shell::log::describe(error));
  } catch (...) {
    shell::log::error("無法啟動", "unknown error");
  }
  try {
    context.toolkit.destroy(splash);
  } catch (const std::exception& error) {
    shell::log::error("無法啟動", shell::log::describe(error));
  }
}

}  // namespace shell::launcher
