// The composition root: what the shell is made of, in the order it comes up
// and goes down.
#include "shell/launcher/startup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/embed.h>

#include "shell/launcher/boot.h"
#include "shell/launcher/second_start.h"
#include "shell/launcher/shell_windows.h"
#include "shell/launcher/splash_progress.h"
#include "shell/launcher/start_check.h"
#include "shell/launcher/startup_record.h"
#include "shell/launcher/waitable_thread.h"
#include "shell/log/log.h"
#include "shell/log/trace.h"
#include "shell/net/net.h"
#include "shell/platform/lock.h"
#include "shell/platform/platform.h"
#include "shell/runtime/interpreter.h"
#include "shell/runtime/interpreter_child.h"
#include "shell/runtime/loader.h"
#include "shell/runtime/python_log.h"
#include "shell/runtime/runtime_thread.h"
#include "shell/runtime/toolkit_module.h"
#include "shell/shell.h"
#include "shell/update/background.h"

namespace fs = std::filesystem;
namespace py = pybind11;

namespace shell::launcher {
namespace {

using shell::runtime::Layout;

// How long the process waits, once the GUI loop has ended, for a `boot` that
// is still at work (a download that does not notice the cancellation, a
// bundle's launch() that never returns) before it ends without it.
constexpr auto BOOT_GRACE = std::chrono::seconds(5);

// Another shell holds the lock: it hears of this start first, and the notice
// comes either way.
int second_start(const fs::path& data) {
  shell::log::info("App 已經在執行中");
  announce_second_start(data);
  auto toolkit = shell::toolkit::make_native_toolkit();
  toolkit->create_window(already_running_window());
  toolkit->run();
  return 0;
}

// What every update check of this process works with. With `record`, every
// fetch gives up soon after the user closed the splash before a bundle
// started: nobody is waiting for its answer any more. Without, the fetches
// are the running bundle's, which the closed splash does not cancel.
update::CheckSetup check_setup(const fs::path& data, const shell::bundles::Store& store,
                               const shell::bundles::Bundle& builtin, const std::string& public_key,
                               const StartupRecord* record) {
  update::CheckSetup setup{.request = {.server = update::server_url(data),
                                       .store = store,
                                       .shell_version = shell::SHELL_VERSION,
                                       .os_name = shell::platform::os_name(),
                                       .current = {},  // at each check
                                       .public_key = public_key,
                                       .get = &net::http_get,
                                       .get_range = &net::http_get_range},
                           .builtin = builtin};
  if (record == nullptr) return setup;
  setup.request =
      update::with_cancellation(std::move(setup.request), [record] { return record->cancelled(); });
  return setup;
}

// Should anything fail before boot takes over (no display, say), the start's
// check is abandoned and ends before what it uses goes away.
struct CheckGuard {
  StartupRecord& record;
  StartCheck& check;
  ~CheckGuard() {
    record.on_splash_closed();
    if (!check.join_within(BOOT_GRACE)) std::_Exit(1);
  }
};

shell::runtime::InterpreterOptions interpreter_options(const Layout& layout, int argc,
                                                       char** argv) {
  shell::runtime::InterpreterOptions options;
  options.executable = layout.executable;
  options.home = shell::runtime::python_home(layout);
  options.argv.assign(argv, argv + argc);
  return options;
}

// What the started bundle's LauncherInfo offers: its update checks and a
// restart once the loop has ended.
std::shared_ptr<sequence::ShellServices> shell_services(update::Updater& updater,
                                                        std::atomic<bool>& restart,
                                                        shell::toolkit::Toolkit& toolkit) {
  auto services = std::make_shared<sequence::ShellServices>();
  services->check_for_update = [&updater](const std::string& running,
                                          update::UpdateListener listener) {
    return updater.check_for_update(running, std::move(listener));
  };
  services->restart = [&restart, &toolkit] {
    restart = true;
    toolkit.destroy_all();
  };
  return services;
}

// What boot works with. Bundle code starts on the interpreter's main thread:
// the threads it starts are then joined at exit. `bound` is the launch
// function, bound to `toolkit` once the runtime is ready.
BootContext boot_context(shell::toolkit::Toolkit& toolkit, const shell::bundles::Store& store,
                         const shell::bundles::Bundle& builtin, StartupRecord& record,
                         const StartCheck& check, shell::runtime::RuntimeThread& python,
                         sequence::StartFunction& bound,
                         std::shared_ptr<const sequence::ShellServices> services) {
  return {.toolkit = toolkit,
          .store = store,
          .builtin = builtin,
          .start =
              [&bound, &python](const std::string& version, const fs::path& folder,
                                const std::shared_ptr<sequence::LauncherInfo>& info) {
                sequence::ShutdownAction action;
                python.call([&] { action = bound(version, folder, info); });
                return action;
              },
          .record = record,
          .check = check,
          .runtime_ready =
              [&bound, &python, &toolkit] {
                python.wait_ready();
                py::gil_scoped_acquire gil;
                bound = shell::runtime::import_and_launch(shell::runtime::bind_toolkit(toolkit));
              },
          .services = std::move(services)};
}

// Runs the GUI loop with boot beside it, on the thread "boot". Boot waits for
// the check, so the check is over once boot is; the second wait covers a
// boot that ended early. Either outliving the loop by BOOT_GRACE ends the
// process: the attempt in progress stays recorded as trying, so the next
// start counts it, and the kernel releases the lock.
void run_loop(shell::toolkit::Toolkit& toolkit, const BootContext& context,
              shell::toolkit::WindowId splash, StartCheck& check) {
  WaitableThread worker([&context, splash] { boot(context, splash); }, "boot");
  toolkit.run();
  if (!worker.join_within(BOOT_GRACE) || !check.join_within(BOOT_GRACE)) {
    shell::log::warning("視窗都已關閉，但啟動工作 " + std::to_string(BOOT_GRACE.count()) +
                        " 秒後仍未結束，程式直接結束");
    std::_Exit(0);
  }
}

// Runs the started bundle's shutdown action, once the loop has ended. 1 when
// it failed (the message goes to standard error).
int run_shutdown(StartupRecord& record) {
  std::optional<sequence::ShutdownAction> shutdown = record.shutdown();
  // Everything that holds Python objects goes before the interpreter does.
  record.set_shutdown(sequence::ShutdownAction());
  if (!shutdown || !*shutdown) return 0;
  try {
    (*shutdown)();
  } catch (const std::exception& error) {
    std::cerr << shell::log::describe(error) << "\n";
    return 1;
  }
  return 0;
}

// A new process of the same shell with the same arguments, once the lock is
// free.
void restart_shell(const Layout& layout, int argc, char** argv) {
  try {
    shell::platform::start_detached(
        layout.executable, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    shell::log::info("重新啟動");
  } catch (const std::exception& error) {
    shell::log::error("無法重新啟動", shell::log::describe(error));
  }
}

// The shell that holds the lock: up, the loop, and down.
int run_shell(const Layout& layout, const fs::path& data,
              std::optional<shell::platform::LockHandle>& lock, int argc, char** argv,
              const std::string& public_key) {
  const shell::bundles::Bundle builtin = shell::runtime::builtin_bundle(layout);
  const shell::bundles::Store store(data / "bundles", builtin.version);
  store.recover_crash();
  StartupRecord record;
  // The start's check begins now, while the interpreter and the GUI come up.
  SplashProgress progress;
  StartCheck check(check_setup(data, store, builtin, public_key, &record), progress);
  const CheckGuard check_guard{record, check};
  update::Updater updater(check_setup(data, store, builtin, public_key, nullptr));
  shell::runtime::RuntimeThread python(interpreter_options(layout, argc, argv),
                                       [packaged = layout.packaged] {
                                         shell::runtime::prepare_process_pools(packaged);
                                         shell::runtime::route_python_logging();
                                       });
  // Pages of the bundle keep what they store in the data folder, across
  // starts and bundle versions; only this process, holding the lock, uses it.
  auto toolkit = shell::toolkit::make_native_toolkit(
      {.data = data / "webdata", .cache = shell::platform::cache_folder() / "webcache"});
  std::atomic<bool> restart{false};
  const shell::toolkit::WindowId splash = toolkit->create_window(splash_window());
  shell::log::trace("splash");
  toolkit->on_closed(splash, [&record] { record.on_splash_closed(); });
  progress.show_in(*toolkit, splash);
  // Second starts reach this shell from now until its loop has ended; the
  // listener goes before the lock does.
  auto second_starts = listen_for_second_starts(data, *lock, *toolkit);

  sequence::StartFunction bound;
  const BootContext context = boot_context(*toolkit, store, builtin, record, check, python, bound,
                                           shell_services(updater, restart, *toolkit));
  run_loop(*toolkit, context, splash, check);

  // The loop has ended: a second start now finds nobody to tell, and shows
  // its notice alone; a background transfer is abandoned now (its listeners
  // call into Python, so it ends before the interpreter does).
  second_starts.reset();
  const bool updater_ended = updater.stop(std::chrono::seconds(2));
  if (!updater_ended) shell::log::warning("背景更新 2 秒內沒有結束，程式結束時放棄它");
  bound = nullptr;
  const int status = run_shutdown(record);
  // The bundle's non-daemon threads finish and its exit hooks run here, and
  // they may still use the toolkit (whose calls now answer at once) and the
  // LauncherInfo they were given.
  python.finish();
  // The toolkit is never destroyed: a daemon thread of the bundle may still
  // be inside one of its calls while the process exits. Its windows are
  // already gone with the loop.
  static_cast<void>(toolkit.release());
  if (restart) {
    // The new process must find the lock free: it is released first.
    lock.reset();
    restart_shell(layout, argc, argv);
  }
  // An install the updater is still making is atomic; the process need not
  // wait for it, but must not tear down what its worker still uses.
  if (!updater_ended) std::_Exit(status);
  return status;
}

int start_up(int argc, char** argv, const std::string& public_key) {
  const Layout layout = shell::runtime::detect_layout();
  // Interpreter-child mode and process-pool workers: starts the bundle
  // runtime made itself end here, before anything of the user's is touched.
  if (auto status = shell::runtime::run_auxiliary_start(argc, argv, layout)) return *status;
  const fs::path data = shell::platform::data_folder();
  fs::create_directories(data);
  shell::log::attach_file(data / "launcher.log");
  // Held until the process ends; the kernel releases it even after a crash.
  auto lock = shell::platform::acquire_lock(data);
  if (!lock) return second_start(data);
  return run_shell(layout, data, lock, argc, argv, public_key);
}

}  // namespace

int main(int argc, char** argv, const std::string& public_key) {
  shell::log::trace("main");
  try {
    return start_up(argc, argv, public_key);
  } catch (const std::exception& error) {
    std::cerr << "korvalin: " << error.what() << "\n";
    return 1;
  } catch (...) {
    std::cerr << "korvalin: unknown error\n";
    return 1;
  }
}

}  // namespace shell::launcher
